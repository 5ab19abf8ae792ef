# Quillon: `make demo` and `make test` work on a fresh Debian 12 machine as root.
# Everything the build and the tests need comes from Debian's packages and is
# installed here when missing.

PYTHON      ?= /usr/bin/python3
BUILD       ?= build
ASAN_BUILD  ?= build-asan
PYTEST_ARGS ?=

APT_PACKAGES := meson ninja-build g++ pkg-config libroaring-dev libabsl-dev \
	libgtest-dev libbenchmark-dev python3-dev python3-venv python3-pip \
	python3-pytest python3-numpy python3-hypothesis python3-mesonpy \
	python3-matplotlib python3-pandas sqlite3 apt-utils

# libstdc++ is preloaded with the sanitizer runtime: ASan intercepts
# __cxa_throw and must find the real one at start-up, before the module loads.
ASAN_LIB = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libstdc++.so)
ASAN_ENV = LD_PRELOAD="$(ASAN_LIB)" PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=0 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: all deps build asan-build test test-core test-python test-asan demo bench install-check clean

all: build

deps:
	@missing=""; for p in $(APT_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

$(BUILD)/build.ninja:
	meson setup $(BUILD) --buildtype=release

build: deps $(BUILD)/build.ninja
	ninja -C $(BUILD)

$(ASAN_BUILD)/build.ninja:
	meson setup $(ASAN_BUILD) --buildtype=debugoptimized -Db_sanitize=address,undefined \
	  -Db_lundef=false -Dcpp_args=-fno-sanitize-recover=all -Dbenchmarks=disabled

asan-build: deps $(ASAN_BUILD)/build.ninja
	ninja -C $(ASAN_BUILD)

test-core: build
	meson test -C $(BUILD) --print-errorlogs

test-python: build
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) -m pytest -q -p no:cacheprovider tests $(PYTEST_ARGS)

# The whole Python suite once more against the AddressSanitizer +
# UndefinedBehaviorSanitizer build; any report fails the run.
test-asan: asan-build
	meson test -C $(ASAN_BUILD) --print-errorlogs
	$(ASAN_ENV) QUILLON_SANITIZED=1 PYTHONPATH=$(CURDIR)/$(ASAN_BUILD) \
	  $(PYTHON) -m pytest -q -p no:cacheprovider tests $(PYTEST_ARGS)

test: test-core test-python test-asan install-check fuzz-replay

demo: build
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) examples/demo.py

bench: build
	ninja -C $(BUILD) core_bench
	$(BUILD)/core_bench --benchmark_min_time=0.2
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) bench/queries.py
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) bench/compare.py
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) bench/bulk.py

# `pip install .` into a fresh venv (system site-packages for pytest/numpy),
# then import the installed module.
install-check: deps
	rm -rf $(BUILD)-venv
	$(PYTHON) -m venv --system-site-packages $(BUILD)-venv
	cd /tmp && $(CURDIR)/$(BUILD)-venv/bin/pip install -q $(CURDIR)
	cd /tmp && $(CURDIR)/$(BUILD)-venv/bin/python -c "import Quillon; print('installed', Quillon.__all__)"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BUILD)-venv $(FUZZ_BUILD) $(FUZZ_REPLAY_DIR)

# ------------------------------------------------------------------ fuzzing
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
FUZZ_APT_PACKAGES := clang-19 libclang-rt-19-dev
# The Python-free structures the libFuzzer target links; their include paths
# are listed once, at the top of structures_fuzz.cpp.
FUZZ_CORE_SOURCES := src/base/bitmap.cpp src/base/failure.cpp \
	src/index/core/structures/hybrid_set/hybrid_set.cpp src/index/core/structures/m2m/m2m.cpp \
	src/index/core/structures/ordered_bitmap/ordered_bitmap.cpp \
	src/index/core/structures/positional_bitmap/positional_bitmap.cpp
FUZZ_CORE_LIBS = -lroaring $(shell pkg-config --libs absl_flat_hash_map absl_hash)
FUZZ_CORPUS_PY   := $(FUZZ_DIR)/corpus/python
FUZZ_CORPUS_ST   := $(FUZZ_DIR)/corpus/structures
FUZZ_SAN_ENV = ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=0 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# atheris ships libFuzzer and the ASan runtime in one library; preloading it
# (and libstdc++, as for test-asan) lets the instrumented module load into an
# uninstrumented interpreter.
FUZZ_ATHERIS_LIB = $(shell $(PYTHON) -c "import atheris, os; print(os.path.join(atheris.path(), 'asan_with_fuzzer.so'))")
FUZZ_PY_ENV = LD_PRELOAD="$(FUZZ_ATHERIS_LIB) $(shell g++ -print-file-name=libstdc++.so)" PYTHONMALLOC=malloc \
	$(FUZZ_SAN_ENV) PYTHONPATH=$(CURDIR)/$(FUZZ_BUILD)

.PHONY: fuzz fuzz-deps fuzz-build fuzz-replay

fuzz-deps: deps
	@missing=""; for p in $(FUZZ_APT_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi
	@$(PYTHON) -c "import atheris" 2>/dev/null || $(PYTHON) -m pip install -q "atheris>=2.3" \
	  || $(PYTHON) -m pip install -q --break-system-packages "atheris>=2.3"

# The module with libFuzzer's coverage hooks, ASan and UBSan (vptr and
# function checks need the C++ UBSan runtime, which atheris does not ship).
$(FUZZ_BUILD)/build.ninja:
	CC=$(FUZZ_CC) CXX=$(FUZZ_CXX) meson setup $(FUZZ_BUILD) --buildtype=debugoptimized \
	  -Db_sanitize=address,undefined -Db_lundef=false -Dtests=disabled -Dbenchmarks=disabled \
	  -Dcpp_args="-fsanitize=fuzzer-no-link -fno-sanitize=vptr,function -fno-sanitize-recover=all"

$(FUZZ_BUILD)/structures_fuzz: $(FUZZ_DIR)/structures_fuzz.cpp $(FUZZ_CORE_SOURCES) | $(FUZZ_BUILD)/build.ninja
	$(FUZZ_CXX) -std=c++20 -O1 -g -mpopcnt -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
	  -Isrc $^ -o $@ $(FUZZ_CORE_LIBS)

fuzz-build: fuzz-deps $(FUZZ_BUILD)/build.ninja $(FUZZ_BUILD)/structures_fuzz
	ninja -C $(FUZZ_BUILD)

# Each fuzzer runs FUZZ_SECONDS; new inputs go to $(FUZZ_BUILD)/corpus-*,
# findings to $(FUZZ_BUILD)/findings/ (nothing under tests/ is written).
fuzz: fuzz-build
	mkdir -p $(FUZZ_BUILD)/corpus-structures $(FUZZ_BUILD)/corpus-python $(FUZZ_BUILD)/findings
	status=0; \
	$(PYTHON) $(FUZZ_DIR)/run_fuzzers.py structures $(FUZZ_SECONDS) $(FUZZ_BUILD)/findings -- \
	  env $(FUZZ_SAN_ENV) $(FUZZ_BUILD)/structures_fuzz -timeout=$(FUZZ_TIMEOUT) -rss_limit_mb=4096 \
	  -artifact_prefix=$(FUZZ_BUILD)/findings/structures- $(FUZZ_BUILD)/corpus-structures $(FUZZ_CORPUS_ST) || status=1; \
	$(PYTHON) $(FUZZ_DIR)/run_fuzzers.py python $(FUZZ_SECONDS) $(FUZZ_BUILD)/findings -- \
	  env $(FUZZ_PY_ENV) $(PYTHON) $(FUZZ_DIR)/quillon_fuzz.py -timeout=$(FUZZ_TIMEOUT) -rss_limit_mb=8192 \
	  -max_len=2048 -len_control=0 \
	  -artifact_prefix=$(FUZZ_BUILD)/findings/python- $(FUZZ_BUILD)/corpus-python $(FUZZ_CORPUS_PY) || status=1; \
	exit $$status

# The replay: the structures target built as a plain program (g++, ASan,
# UBSan) over its corpus, and the Python corpus against the sanitized module.
$(FUZZ_REPLAY_DIR)/structures_replay: $(FUZZ_DIR)/structures_fuzz.cpp $(FUZZ_CORE_SOURCES)
	mkdir -p $(FUZZ_REPLAY_DIR)
	g++ -std=c++20 -O1 -g -mpopcnt -DQUILLON_FUZZ_REPLAY -fsanitize=address,undefined -fno-sanitize-recover=all \
	  -Isrc $^ -o $@ $(FUZZ_CORE_LIBS)

fuzz-replay: deps asan-build $(FUZZ_REPLAY_DIR)/structures_replay
	$(FUZZ_SAN_ENV) $(FUZZ_REPLAY_DIR)/structures_replay $(FUZZ_CORPUS_ST)/*
	$(ASAN_ENV) QUILLON_SANITIZED=1 PYTHONPATH=$(CURDIR)/$(ASAN_BUILD) \
	  $(PYTHON) $(FUZZ_DIR)/replay.py $(FUZZ_CORPUS_PY)
