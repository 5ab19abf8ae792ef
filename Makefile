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

test: test-core test-python test-asan install-check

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
	rm -rf $(BUILD) $(ASAN_BUILD) $(BUILD)-venv
