# Quillon: `make demo` and `make test` from a clean clone on Debian 12 or 13.
#
# System libraries come from Debian's packages: installed with apt-get when
# run as root, otherwise listed and the run stops. Python packages come from
# PyPI into a venv in the project ($(VENV), made from $(PYTHON)), from the
# extras (optional-dependencies) of pyproject.toml; stamp files in the venv remember what is there.
# The module is built with the venv's meson and ninja, so it is built for the
# venv's Python.

PYTHON      ?= python3
VENV        ?= .venv
BUILD       ?= build
ASAN_BUILD  ?= build-asan
PYTEST_ARGS ?=
# The Pythons `make test` builds a wheel for and runs the suite with: each a
# version X.Y (pyenv's latest X.Y.Z, else pythonX.Y on PATH) or a path.
PYTHONS     ?= 3.11 3.12 3.13
DIST        ?= dist

# Debian packages; the same names on Debian 12 and 13.
SYSTEM_PACKAGES := g++ pkg-config libroaring-dev libabsl-dev libgtest-dev libbenchmark-dev

VENV_BIN := $(abspath $(VENV))/bin
VENV_PY  := $(VENV_BIN)/python
# meson and ninja from the venv first on PATH (meson looks ninja up there).
IN_VENV  := PATH="$(VENV_BIN):$$PATH"
PYTEST    = $(VENV_PY) -m pytest -q -p no:cacheprovider
WHEEL_WORK   := $(abspath build-wheels)
OFFLINE_VENV := $(abspath .venv-offline)
BENCH_VENV   := .venv-bench
START    := $(shell date +%s)

# libstdc++ is preloaded with the sanitizer runtime: ASan intercepts
# __cxa_throw and must find the real one at start-up, before the module
# loads. The interpreter itself is not instrumented; PYTHONMALLOC=malloc lets
# ASan see every object allocation.
ASAN_LIB = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libstdc++.so)
ASAN_ENV = LD_PRELOAD="$(ASAN_LIB)" PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=0 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# `make test` runs these steps in order; a new step is one more line.
TEST_STEPS += test-core              # GoogleTest suite of the core (release build)
TEST_STEPS += test-python            # pytest against the release build
TEST_STEPS += test-asan              # GoogleTest and pytest under ASan + UBSan
TEST_STEPS += test-tsan              # the thread stress test under ThreadSanitizer
TEST_STEPS += fuzz-replay            # the fuzzers' saved inputs (structures; Python under ASan + UBSan)
TEST_STEPS += wheel-check            # sdist, a wheel per Python of PYTHONS, auditwheel; the suite against each installed wheel
TEST_STEPS += install-check-offline  # `pip install --no-build-isolation .` with the build tools present

.PHONY: all FORCE sysdeps build module asan-build test $(TEST_STEPS) dist demo bench clean distclean

all: build

test: pythons $(TEST_STEPS)
	@echo "make test: $(words $(TEST_STEPS)) steps passed in $$(( $$(date +%s) - $(START) )) s ($(strip $(TEST_STEPS)))"

# ------------------------------------------------------------ system packages

# Missing Debian packages, and the interpreter's own: a Debian Python needs
# its -venv and -dev packages; any other must have its C headers.
sysdeps:
	@command -v $(PYTHON) >/dev/null || { echo "make: no $(PYTHON) on PATH (set PYTHON=...)"; exit 1; }; \
	$(PYTHON) -c 'import sys; sys.exit(sys.version_info < (3, 11))' || \
	  { echo "make: $(PYTHON) is older than 3.11"; exit 1; }; \
	if ! command -v dpkg-query >/dev/null; then \
	  echo "make: not a Debian system; make sure these are installed: $(SYSTEM_PACKAGES)"; exit 0; fi; \
	want="$(SYSTEM_PACKAGES)"; \
	py=$$($(PYTHON) -c 'import os, sys; print(os.path.realpath(sys.executable))'); \
	if dpkg -S "$$py" >/dev/null 2>&1; then \
	  v=$$($(PYTHON) -c 'import sys; print("%d.%d" % sys.version_info[:2])'); \
	  want="$$want python$$v-venv python$$v-dev"; \
	elif ! $(PYTHON) -c 'import os, sys, sysconfig; sys.exit(not os.path.exists(os.path.join(sysconfig.get_path("include"), "Python.h")))'; then \
	  echo "make: $(PYTHON) ($$py) has no C headers (Python.h); use a Python with its development files"; exit 1; fi; \
	missing=""; \
	for p in $$want; do \
	  dpkg-query -W -f='$${db:Status-Status}' $$p 2>/dev/null | grep -qx installed || missing="$$missing $$p"; \
	done; \
	[ -z "$$missing" ] && exit 0; \
	if [ "$$(id -u)" != 0 ]; then \
	  echo "make: missing Debian packages:$$missing"; \
	  echo "      install them as root: apt-get install$$missing"; exit 1; fi; \
	echo "installing Debian packages:$$missing (apt-get)"; \
	{ apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; } \
	  > /tmp/quillon-apt.log 2>&1 || { tail -n 20 /tmp/quillon-apt.log; exit 1; }

# ------------------------------------------------------------ the venv

# Made again, and the build directories with it, when $(PYTHON) is another
# interpreter than the one the venv was made from.
PY_ID := $(shell $(PYTHON) -c 'import os, sys; print(os.path.realpath(sys.executable), sys.version.split()[0])' 2>/dev/null)
ifneq ($(PY_ID),$(shell cat $(VENV)/.python 2>/dev/null))
$(VENV)/.python: FORCE
endif
$(VENV)/.python: | sysdeps
	@echo "creating $(VENV) from $(PYTHON)"
	@rm -rf $(VENV) $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
	@$(PYTHON) -m venv $(VENV)
	@echo "$(PY_ID)" > $@

# One requirements file per extra of pyproject.toml, with the build
# requirements in each: build (those alone), test, demo, bench, fuzz, package.
.PRECIOUS: $(VENV)/requirements-%.txt
$(VENV)/requirements-%.txt: pyproject.toml $(VENV)/.python
	@$(VENV_PY) -c 'import sys, tomllib; p = tomllib.load(open("pyproject.toml", "rb")); \
	  g = sys.argv[1]; extra = [] if g == "build" else p["project"]["optional-dependencies"][g]; \
	  print(*p["build-system"]["requires"], *extra, sep="\n")' $* > $@

$(VENV)/.installed-%: $(VENV)/requirements-%.txt
	@echo "installing the '$*' packages into $(VENV) (pip):" $$(sed 's/[<>=,].*//' $< | tr '\n' ' ')
	@$(VENV_PY) -m pip install -q --disable-pip-version-check -r $< > $(VENV)/pip.log 2>&1 \
	  || { tail -n 30 $(VENV)/pip.log; exit 1; }
	@touch $@

# ------------------------------------------------------------ builds

# $(1): build directory, $(2): options. Set up again when the directory was
# not made by this venv's meson.
define meson_setup
@if ! grep -qs '$(VENV_BIN)/' $(1)/build.ninja; then \
	  rm -rf $(1); \
	  $(IN_VENV) meson setup $(1) $(2) > $(1).log 2>&1 || { tail -n 20 $(1).log; rm -f $(1).log; exit 1; }; \
	  mv $(1).log $(1)/setup.log; \
	fi
endef

# $(1): build directory, $(2): targets (all when empty). The output goes to a
# log, shown when the build fails.
define ninja
@$(IN_VENV) ninja -C $(1) $(2) > $(1)/ninja.log 2>&1 || { tail -n 60 $(1)/ninja.log; exit 1; }
endef

RELEASE_SETUP   := --buildtype=release -Dtests=enabled -Dbenchmarks=enabled
ASAN_SETUP      := --buildtype=debugoptimized -Db_sanitize=address,undefined -Db_lundef=false \
	-Dcpp_args=-fno-sanitize-recover=all -Dtests=enabled -Dbenchmarks=disabled

build: $(VENV)/.installed-build
	$(call meson_setup,$(BUILD),$(RELEASE_SETUP))
	@echo "building $(BUILD)…"
	$(call ninja,$(BUILD))

# The extension module alone (what the demo needs).
module: $(VENV)/.installed-build
	$(call meson_setup,$(BUILD),$(RELEASE_SETUP))
	@echo "building…"
	$(call ninja,$(BUILD),Quillon$$($(VENV_PY) -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))'))

asan-build: $(VENV)/.installed-build
	$(call meson_setup,$(ASAN_BUILD),$(ASAN_SETUP))
	@echo "building $(ASAN_BUILD) (ASan + UBSan)…"
	$(call ninja,$(ASAN_BUILD))

# ------------------------------------------------------------ test steps

test-core: build
	@echo "==> core: GoogleTest suite"
	@$(IN_VENV) meson test -C $(BUILD) --no-rebuild --print-errorlogs

test-python: build $(VENV)/.installed-test
	@echo "==> python: pytest against $(BUILD)"
	@PYTHONPATH=$(abspath $(BUILD)) $(PYTEST) tests $(PYTEST_ARGS)

test-asan: asan-build $(VENV)/.installed-test
	@echo "==> asan: GoogleTest suite and pytest under ASan + UBSan"
	@$(IN_VENV) meson test -C $(ASAN_BUILD) --no-rebuild --print-errorlogs
	@$(ASAN_ENV) QUILLON_SANITIZED=1 PYTHONPATH=$(abspath $(ASAN_BUILD)) $(PYTEST) tests $(PYTEST_ARGS)

# A PYTHONS entry as an interpreter path: a path as it is; X.Y as the
# latest X.Y.Z of pyenv's versions (found without pyenv on PATH), else
# pythonX.Y on PATH. $(1) is the shell variable holding the entry.
define find_python
case "$$$(1)" in */*) echo "$$$(1)";; *) root=$$(pyenv root 2>/dev/null || echo "$${PYENV_ROOT:-$$HOME/.pyenv}"); ls -d "$$root"/versions/$$$(1).*/bin/python$$$(1) 2>/dev/null | sort -V | tail -n 1 | grep . || command -v python$$$(1) || echo python$$$(1);; esac
endef

# Each Python of PYTHONS found and 3.11 or newer, before anything is built.
.PHONY: pythons
pythons:
	@for v in $(PYTHONS); do \
	  py=$$($(call find_python,v)); \
	  "$$py" -c 'import sys' 2>/dev/null || \
	    { echo "make: no Python for PYTHONS entry $$v (looked among pyenv's versions and on PATH)"; exit 1; }; \
	  "$$py" -c 'import sys; sys.exit(sys.version_info < (3, 11))' || \
	    { echo "make: $$py is Python $$("$$py" -c 'import platform; print(platform.python_version())'), older than 3.11, which Quillon needs (PYTHONS entry $$v)"; exit 1; }; \
	done

# The release view: `python -m build` makes the sdist and, from it, the
# wheel of $(PYTHON), into $(DIST)/. auditwheel repair copies the shared
# libraries of CRoaring and Abseil into the wheel (quillon.libs/, with the
# rpath rewritten) and tags it manylinux for this machine's glibc; a wheel
# still needing any other library than the interpreter, glibc, libstdc++,
# libgcc and libm fails the step. The unrepaired wheels stay in $(WHEEL_WORK).
dist: sysdeps $(VENV)/.installed-package
	@echo "==> dist: sdist and wheel ($(PYTHON)), auditwheel repair"
	@rm -rf $(DIST) $(WHEEL_WORK)/raw && mkdir -p $(DIST) $(WHEEL_WORK)/raw
	@$(VENV_PY) -m build --outdir $(WHEEL_WORK)/raw . > $(WHEEL_WORK)/build.log 2>&1 \
	  || { tail -n 60 $(WHEEL_WORK)/build.log; exit 1; }
	@mv $(WHEEL_WORK)/raw/*.tar.gz $(DIST)/
	@$(MAKE) --no-print-directory repair-wheels

# Each wheel of $(WHEEL_WORK)/raw repaired into $(DIST), then checked: the
# extension's NEEDED entries outside the wheel must be the allowed ones.
.PHONY: repair-wheels
repair-wheels:
	@set -e; for w in $(WHEEL_WORK)/raw/*.whl; do \
	  $(IN_VENV) auditwheel repair -w $(DIST) "$$w" > $(WHEEL_WORK)/repair.log 2>&1 \
	    || { cat $(WHEEL_WORK)/repair.log; exit 1; }; \
	  rm "$$w"; \
	  for r in $(DIST)/$$(basename "$$w" | sed 's/-linux_[^-]*\.whl$$//')-*.whl; do \
	    $(IN_VENV) auditwheel show "$$r" > $(WHEEL_WORK)/show.log 2>&1 || { cat $(WHEEL_WORK)/show.log; exit 1; }; \
	    $(VENV_PY) tests/packaging/check_wheel.py "$$r" || { cat $(WHEEL_WORK)/show.log; exit 1; }; \
	  done; \
	done

# The user's view, once per Python of PYTHONS: a fresh venv, the wheel of
# that Python (built from the sdist in $(DIST), isolated, when `make dist`
# did not make it) installed with `pip install --no-index`, the test extra
# from PyPI beside it, and the Python suite run from outside the tree, so
# the module, its libraries and the stub package all come from the wheel
# (test_stubs.py runs mypy and stubtest against the installed stubs).
wheel-check: pythons dist
	@echo "==> wheels: one per Python of PYTHONS ($(PYTHONS)), installed with pip --no-index, the Python suite against each"
	@$(VENV_PY) -c 'import tomllib; p = tomllib.load(open("pyproject.toml", "rb")); \
	  print(*p["project"]["optional-dependencies"]["test"], sep="\n")' > $(WHEEL_WORK)/test.txt
	@set -e; for v in $(PYTHONS); do \
	  py=$$($(call find_python,v)); \
	  tag=$$("$$py" -c 'import sys; print("cp%d%d" % sys.version_info[:2])'); venv=$(WHEEL_WORK)/venv-$$tag; \
	  echo "  $$v: $$py"; \
	  rm -rf "$$venv" && "$$py" -m venv "$$venv"; \
	  if ! ls $(DIST)/*-$$tag-$$tag-*.whl >/dev/null 2>&1; then \
	    "$$venv/bin/pip" wheel -q --disable-pip-version-check --no-deps -w $(WHEEL_WORK)/raw $(DIST)/*.tar.gz \
	      > "$$venv/build.log" 2>&1 || { tail -n 60 "$$venv/build.log"; exit 1; }; \
	    $(MAKE) --no-print-directory repair-wheels; \
	  fi; \
	  "$$venv/bin/pip" install -q --disable-pip-version-check --no-index $(DIST)/*-$$tag-$$tag-*.whl \
	    > "$$venv/pip.log" 2>&1 || { tail -n 30 "$$venv/pip.log"; exit 1; }; \
	  "$$venv/bin/pip" install -q --disable-pip-version-check -r $(WHEEL_WORK)/test.txt \
	    > "$$venv/pip.log" 2>&1 || { tail -n 30 "$$venv/pip.log"; exit 1; }; \
	  (cd /tmp && "$$venv/bin/python" -m pytest -q -p no:cacheprovider $(CURDIR)/tests $(PYTEST_ARGS)); \
	done

# A packager's view: the build tools already installed in the active venv
# (meson-python runs the meson and ninja it finds on PATH), nothing fetched.
install-check-offline: sysdeps $(VENV)/.installed-build
	@echo "==> install check: pip install --no-build-isolation --no-index ."
	@rm -rf $(OFFLINE_VENV) && $(PYTHON) -m venv $(OFFLINE_VENV)
	@$(OFFLINE_VENV)/bin/pip install -q --disable-pip-version-check -r $(VENV)/requirements-build.txt \
	  > $(OFFLINE_VENV)/pip.log 2>&1 || { tail -n 30 $(OFFLINE_VENV)/pip.log; exit 1; }
	@cd /tmp && PATH="$(OFFLINE_VENV)/bin:$$PATH" $(OFFLINE_VENV)/bin/pip install -q --disable-pip-version-check \
	  --no-build-isolation --no-index $(CURDIR) > $(OFFLINE_VENV)/pip.log 2>&1 \
	  || { tail -n 60 $(OFFLINE_VENV)/pip.log; exit 1; }
	@cd /tmp && $(OFFLINE_VENV)/bin/python -c "import Quillon, Quillon._internal; print('imported', Quillon.__file__)"

# ThreadSanitizer: the thread stress test against a TSan build of the module.
# TSan's own deadlock detector is off: it holds at most 64 locks per thread
# and stops with a CHECK failure when a bulk load tries the mutexes of a
# whole step of objects (up to 65,536); lock order is checked by the lock
# ranks of the debug and ASan builds instead. The suppressions file says why
# each entry is a false positive.
TSAN_BUILD ?= build-tsan
TSAN_SETUP := --buildtype=debugoptimized -Db_sanitize=thread -Db_lundef=false -Dtests=disabled -Dbenchmarks=disabled
TSAN_ENV = LD_PRELOAD="$(shell g++ -print-file-name=libtsan.so) $(shell g++ -print-file-name=libstdc++.so)" \
	PYTHONMALLOC=malloc \
	TSAN_OPTIONS="halt_on_error=1 detect_deadlocks=0 suppressions=$(CURDIR)/tests/sanitizers/tsan.supp"

tsan-build: $(VENV)/.installed-build
	$(call meson_setup,$(TSAN_BUILD),$(TSAN_SETUP))
	@echo "building $(TSAN_BUILD) (TSan)…"
	$(call ninja,$(TSAN_BUILD))

test-tsan: tsan-build $(VENV)/.installed-test
	@echo "==> tsan: thread stress test under ThreadSanitizer"
	@$(TSAN_ENV) QUILLON_SANITIZED=1 PYTHONPATH=$(abspath $(TSAN_BUILD)) $(PYTEST) tests/test_threads.py

# ------------------------------------------------------------ fuzzing
# `make fuzz` searches for new faults for FUZZ_SECONDS per fuzzer (not part of
# `make test`); `make fuzz-replay` replays the saved inputs under
# tests/fuzz/corpus/ (part of `make test`). How to run them and how to keep a
# finding: tests/fuzz/README.md.

FUZZ_SECONDS     ?= 300
FUZZ_TIMEOUT     ?= 10
FUZZ_BUILD       ?= build-fuzz
FUZZ_REPLAY_DIR  ?= build-fuzz-replay
FUZZ_CC          ?= clang-19
FUZZ_CXX         ?= clang++-19
FUZZ_DIR         := tests/fuzz
# clang-14 (Debian 12's default) cannot compile m2m.cpp (a lambda capturing a
# structured binding); clang-19 is in Debian 12's updates and is Debian 13's default.
FUZZ_APT_PACKAGES := clang-19 libclang-rt-19-dev
# The Python-free structures the libFuzzer target links; their include paths
# are listed once, at the top of structures_fuzz.cpp.
FUZZ_CORE_SOURCES := src/core/base/bitmap.cpp src/core/base/failure.cpp src/core/base/id_gather.cpp src/core/base/lock_order.cpp \
	src/core/structures/hybrid_set/hybrid_set.cpp src/core/structures/m2m/id_slots.cpp src/core/structures/m2m/m2m.cpp \
	src/core/structures/ordered_bitmap/ordered_bitmap.cpp \
	src/core/structures/positional_bitmap/positional_bitmap.cpp
FUZZ_CORE_LIBS = -lroaring $(shell pkg-config --libs absl_flat_hash_map absl_hash)
FUZZ_CORPUS_PY   := $(FUZZ_DIR)/corpus/python
FUZZ_CORPUS_ST   := $(FUZZ_DIR)/corpus/structures
FUZZ_SAN_ENV = ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=0 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# atheris ships libFuzzer and the ASan runtime in one library; preloading it
# (and libstdc++, as for test-asan) lets the instrumented module load into an
# uninstrumented interpreter.
FUZZ_ATHERIS_LIB = $(shell $(VENV_PY) -c "import atheris, os; print(os.path.join(atheris.path(), 'asan_with_fuzzer.so'))" 2>/dev/null)
FUZZ_PY_ENV = LD_PRELOAD="$(FUZZ_ATHERIS_LIB) $(shell g++ -print-file-name=libstdc++.so)" PYTHONMALLOC=malloc \
	$(FUZZ_SAN_ENV) PYTHONPATH=$(CURDIR)/$(FUZZ_BUILD)

.PHONY: fuzz fuzz-deps fuzz-build fuzz-replay tsan-build test-tsan

# The Python harness imports the query model of the tests (pytest among them).
fuzz-deps: sysdeps $(VENV)/.installed-fuzz $(VENV)/.installed-test
	@missing=""; for p in $(FUZZ_APT_PACKAGES); do \
	  dpkg-query -W -f='$${db:Status-Status}' $$p 2>/dev/null | grep -qx installed || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:$$missing (apt-get)"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing > /tmp/quillon-apt.log 2>&1 \
	    || { tail -n 20 /tmp/quillon-apt.log; exit 1; }; \
	fi

# The module with libFuzzer's coverage hooks, ASan and UBSan (vptr and
# function checks need the C++ UBSan runtime, which atheris does not ship).
$(FUZZ_BUILD)/build.ninja:
	CC=$(FUZZ_CC) CXX=$(FUZZ_CXX) $(IN_VENV) meson setup $(FUZZ_BUILD) --buildtype=debugoptimized \
	  -Db_sanitize=address,undefined -Db_lundef=false -Dtests=disabled -Dbenchmarks=disabled \
	  -Dcpp_args="-fsanitize=fuzzer-no-link -fno-sanitize=vptr,function -fno-sanitize-recover=all"

$(FUZZ_BUILD)/structures_fuzz: $(FUZZ_DIR)/structures_fuzz.cpp $(FUZZ_CORE_SOURCES) | $(FUZZ_BUILD)/build.ninja
	$(FUZZ_CXX) -std=c++20 -O1 -g -mpopcnt -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
	  -Isrc $^ -o $@ $(FUZZ_CORE_LIBS)

fuzz-build: fuzz-deps $(FUZZ_BUILD)/build.ninja $(FUZZ_BUILD)/structures_fuzz
	$(IN_VENV) ninja -C $(FUZZ_BUILD)

# Each fuzzer runs FUZZ_SECONDS; new inputs go to $(FUZZ_BUILD)/corpus-*,
# findings to $(FUZZ_BUILD)/findings/ (nothing under tests/ is written).
fuzz: fuzz-build
	mkdir -p $(FUZZ_BUILD)/corpus-structures $(FUZZ_BUILD)/corpus-python $(FUZZ_BUILD)/findings
	status=0; \
	$(VENV_PY) $(FUZZ_DIR)/run_fuzzers.py structures $(FUZZ_SECONDS) $(FUZZ_BUILD)/findings -- \
	  env $(FUZZ_SAN_ENV) $(FUZZ_BUILD)/structures_fuzz -timeout=$(FUZZ_TIMEOUT) -rss_limit_mb=4096 \
	  -artifact_prefix=$(FUZZ_BUILD)/findings/structures- $(FUZZ_BUILD)/corpus-structures $(FUZZ_CORPUS_ST) || status=1; \
	$(VENV_PY) $(FUZZ_DIR)/run_fuzzers.py python $(FUZZ_SECONDS) $(FUZZ_BUILD)/findings -- \
	  env $(FUZZ_PY_ENV) $(VENV_PY) $(FUZZ_DIR)/quillon_fuzz.py -timeout=$(FUZZ_TIMEOUT) -rss_limit_mb=8192 \
	  -max_len=2048 -len_control=0 \
	  -artifact_prefix=$(FUZZ_BUILD)/findings/python- $(FUZZ_BUILD)/corpus-python $(FUZZ_CORPUS_PY) || status=1; \
	exit $$status

# The replay: the structures target built as a plain program (g++, ASan,
# UBSan) over its corpus, and the Python corpus against the sanitized module.
$(FUZZ_REPLAY_DIR)/structures_replay: $(FUZZ_DIR)/structures_fuzz.cpp $(FUZZ_CORE_SOURCES)
	@mkdir -p $(FUZZ_REPLAY_DIR)
	@g++ -std=c++20 -O1 -g -mpopcnt -DQUILLON_FUZZ_REPLAY -fsanitize=address,undefined -fno-sanitize-recover=all \
	  -Isrc $^ -o $@ $(FUZZ_CORE_LIBS)

fuzz-replay: sysdeps asan-build $(VENV)/.installed-test $(FUZZ_REPLAY_DIR)/structures_replay
	@echo "==> fuzz replay: the saved fuzzer inputs (structures, then Python under ASan + UBSan)"
	@$(FUZZ_SAN_ENV) $(FUZZ_REPLAY_DIR)/structures_replay $(FUZZ_CORPUS_ST)/*
	@$(ASAN_ENV) QUILLON_SANITIZED=1 PYTHONPATH=$(abspath $(ASAN_BUILD)) $(VENV_PY) $(FUZZ_DIR)/replay.py $(FUZZ_CORPUS_PY)

# ------------------------------------------------------------ demo, benchmarks

# The demo reads Debian's package lists: fetched first if there are none.
demo: sysdeps $(VENV)/.installed-demo module
	@if [ -z "$$(apt-cache dumpavail 2>/dev/null | head -c 1)" ] && [ "$$(id -u)" = 0 ]; then \
	  echo "fetching Debian's package lists (apt-get update)…"; apt-get update -qq >/dev/null; fi
	@PYTHONPATH=$(abspath $(BUILD)) $(VENV_PY) examples/demo.py --chart $(BUILD)/demo.png

# The benchmark peers get a venv of their own (ducks needs numpy below 2);
# made from the same $(PYTHON), it imports the module of $(BUILD). ducks'
# BTrees has no wheel for CPython 3.11 and builds only with setuptools below
# 81: a constraint that pip's isolated builds read from the environment.
$(BENCH_VENV)/.installed: $(VENV)/requirements-bench.txt
	@echo "installing the 'bench' packages into $(BENCH_VENV) (pip):" $$(sed 's/[<>=,].*//' $< | tr '\n' ' ')
	@rm -rf $(BENCH_VENV) && $(PYTHON) -m venv $(BENCH_VENV)
	@echo "setuptools<81" > $(BENCH_VENV)/build-constraints.txt
	@PIP_CONSTRAINT=$(abspath $(BENCH_VENV))/build-constraints.txt \
	  $(BENCH_VENV)/bin/python -m pip install -q --disable-pip-version-check -r $< > $(BENCH_VENV)/pip.log 2>&1 \
	  || { tail -n 30 $(BENCH_VENV)/pip.log; exit 1; }
	@touch $@

bench: build $(BENCH_VENV)/.installed
	$(call ninja,$(BUILD),core_bench)
	$(BUILD)/core_bench --benchmark_min_time=0.2
	PYTHONPATH=$(abspath $(BUILD)) $(BENCH_VENV)/bin/python bench/objects.py
	PYTHONPATH=$(abspath $(BUILD)) $(BENCH_VENV)/bin/python bench/queries.py
	PYTHONPATH=$(abspath $(BUILD)) $(BENCH_VENV)/bin/python bench/ordering.py
	PYTHONPATH=$(abspath $(BUILD)) $(BENCH_VENV)/bin/python bench/compare.py
	PYTHONPATH=$(abspath $(BUILD)) $(BENCH_VENV)/bin/python bench/text.py
	PYTHONPATH=$(abspath $(BUILD)) $(BENCH_VENV)/bin/python bench/bulk.py
	PYTHONPATH=$(abspath $(BUILD)) $(BENCH_VENV)/bin/python bench/memory.py
	PYTHONPATH=$(abspath $(BUILD)) $(BENCH_VENV)/bin/python bench/leaks.py

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(FUZZ_REPLAY_DIR) $(WHEEL_WORK) $(DIST) $(OFFLINE_VENV)

distclean: clean
	rm -rf $(VENV) $(BENCH_VENV)
