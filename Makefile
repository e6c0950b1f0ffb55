# Entry points: `make demo` runs a demonstration resolution, `make test` runs the test suite.
# Both create their own virtual environment and build the extension first.
# PY selects the interpreter (pyenv's, when present): `make test PY=3.13`.

PY ?= 3.9
PYENV_PREFIX := $(shell pyenv prefix $(PY) 2>/dev/null)
BASE_PYTHON := $(if $(PYENV_PREFIX),$(PYENV_PREFIX)/bin/python$(PY),python3)
# VENV_ROOT moves every per-interpreter venv (test-all included), e.g. VENV_ROOT=/tmp/venvs
VENV_ROOT ?= .venv
VENV ?= $(VENV_ROOT)/py$(PY)
VPY := $(VENV)/bin/python
TOOLS := 'scikit-build-core>=0.10' cmake ninja clang-format==19.1.7
PYTEST_ARGS ?=
# Extra pip options for the build, e.g. SKBUILD_ARGS=-Cbuild-dir=build/mine
SKBUILD_ARGS ?=

.PHONY: test demo build venv bench test-all format format-check clean asan debug valgrind fuzz
.PHONY: public-api

$(VPY):
	$(BASE_PYTHON) -m venv $(VENV)
	$(VPY) -m pip install --quiet --upgrade pip

# What the host, the tests and the checks need, one package a line.
TEST_DEPS := \
	pytest \
	hypothesis \
	packaging \
	tomli \
	tomli-w \
	trio \
	uvloop \
	mypy \
	httpx \
	'hishel[httpx]>=1.1,<2' \
	trustme \
	brotli \
	pypiserver

$(VENV)/.deps: pyproject.toml Makefile | $(VPY)
	$(VPY) -m pip install --quiet $(TOOLS) $(TEST_DEPS)
	touch $@

# An older `packaging` release beside the venv's own, for the tests and the benchmark that
# run against it (put first on the import path of a subprocess).
OLDER_PACKAGING := 25.0
OLDER_PACKAGING_DIR := $(VENV)/packaging-$(OLDER_PACKAGING)

$(OLDER_PACKAGING_DIR)/.installed: | $(VPY)
	$(VPY) -m pip install --quiet --no-deps --upgrade --target $(OLDER_PACKAGING_DIR) packaging==$(OLDER_PACKAGING)
	touch $@

venv: $(VENV)/.deps $(OLDER_PACKAGING_DIR)/.installed

# Rebuilds incrementally in build/ (no build isolation: the tools live in the venv).
build: venv
	$(VPY) -m pip install --quiet --no-build-isolation --no-deps $(SKBUILD_ARGS) .

test: build
	$(VPY) -m pytest $(PYTEST_ARGS)

demo: build
	$(VPY) -m vantrel_master.demo $(ARGS)

# The figures with the venv's packaging, then the same index with the older release first
# on the import path (the growth index is measured once).
bench: build
	$(VPY) benchmarks/run.py $(ARGS)
	PYTHONPATH=$(OLDER_PACKAGING_DIR) $(VPY) benchmarks/run.py --growth-packages 0 $(ARGS)

# `make bench-real` (not part of the tests): the embedded index served on 127.0.0.1 as a
# simple index; typical request sets resolved by the demo, uv and pip, each run in its
# own process; a table of wall times and of agreement.  pip and uv live in their own venv.
.PHONY: bench-real
PEERS_VENV ?= $(VENV_ROOT)/peers
PEERS := pip uv

$(PEERS_VENV)/.deps:
	$(BASE_PYTHON) -m venv $(PEERS_VENV)
	$(PEERS_VENV)/bin/python -m pip install --quiet --upgrade $(PEERS)
	touch $@

bench-real: build $(PEERS_VENV)/.deps
	$(VPY) benchmarks/bench_real.py --peers $(PEERS_VENV) $(ARGS)

test-all:
	@set -e; for v in 3.9 3.10 3.11 3.12 3.13; do \
	  if pyenv prefix $$v >/dev/null 2>&1; then $(MAKE) test PY=$$v; fi; done

CXX_SOURCES = native/*/*.hpp native/*/*.cpp

format: venv
	$(VENV)/bin/clang-format -i $(CXX_SOURCES)

# Fails on any C++ source that `make format` would change.
format-check: venv
	$(VENV)/bin/clang-format --dry-run -Werror $(CXX_SOURCES)

clean:
	rm -rf build .venv

# --- Hardening (tests/hardening/) ------------------------------------------------------
# `make asan`: the extension built with AddressSanitizer and UBSan in its own venv, and the
# whole suite run with the runtimes preloaded; any report fails the target.
# `make debug`: the extension built with the runtime layer's assertions (VANTREL_DEBUG) and
# the C++ library's checks, in its own venv, and the whole suite run against it.
# `make public-api`: the extension built with the runtime layer's public-API paths only
# (RT_PUBLIC_API_ONLY: no private function or field of the interpreter), in its own venv,
# and the whole suite run against it.
# `make valgrind`: a resolution workload and the record tests under memcheck.
# `make fuzz`: the fuzz tests with FUZZ_EXAMPLES examples each.
ASAN_VENV ?= $(VENV_ROOT)/asan-py$(PY)
ASAN_BUILD := build/asan-py$(PY)
ASAN_REPORTS := $(CURDIR)/$(ASAN_BUILD)/reports
SANITIZER_RUNTIMES = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so)
# The interpreter "leaks" at exit by design; its allocations go through malloc so that
# ASan sees every object.
SANITIZER_ENV = LD_PRELOAD="$(SANITIZER_RUNTIMES)" PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:log_path=$(ASAN_REPORTS)/asan \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$(ASAN_REPORTS)/ubsan
VALGRIND ?= valgrind
VALGRIND_TESTS ?= tests/test_records.py
VALGRIND_RUN = PYTHONMALLOC=malloc $(VALGRIND) --tool=memcheck --error-exitcode=99 \
	--leak-check=no --suppressions=tests/hardening/valgrind-python.supp -q
FUZZ_EXAMPLES ?= 2000

asan:
	VANTREL_SANITIZE=ON $(MAKE) build VENV=$(ASAN_VENV) SKBUILD_ARGS=-Cbuild-dir=$(ASAN_BUILD)
	rm -rf $(ASAN_REPORTS) && mkdir -p $(ASAN_REPORTS)
	$(SANITIZER_ENV) $(ASAN_VENV)/bin/python -m pytest -p no:cacheprovider $(PYTEST_ARGS) \
	  || { cat $(ASAN_REPORTS)/* 2>/dev/null; exit 1; }
	@if ls $(ASAN_REPORTS)/* >/dev/null 2>&1; then cat $(ASAN_REPORTS)/*; exit 1; fi
	@echo "asan: no sanitizer report"

DEBUG_VENV ?= $(VENV_ROOT)/debug-py$(PY)
DEBUG_BUILD := build/debug-py$(PY)

debug:
	VANTREL_DEBUG=ON $(MAKE) build VENV=$(DEBUG_VENV) SKBUILD_ARGS=-Cbuild-dir=$(DEBUG_BUILD)
	$(DEBUG_VENV)/bin/python -m pytest -p no:cacheprovider $(PYTEST_ARGS)

PUBLIC_API_VENV ?= $(VENV_ROOT)/public-api-py$(PY)
PUBLIC_API_BUILD := build/public-api-py$(PY)

public-api:
	VANTREL_PUBLIC_API=ON $(MAKE) build VENV=$(PUBLIC_API_VENV) SKBUILD_ARGS=-Cbuild-dir=$(PUBLIC_API_BUILD)
	$(PUBLIC_API_VENV)/bin/python -m pytest -p no:cacheprovider $(PYTEST_ARGS)

valgrind: build
	$(VALGRIND_RUN) $(VPY) tests/hardening/workload.py
	PYTHONPATH=tests/hardening $(VALGRIND_RUN) $(VPY) -m pytest -p no:cacheprovider \
	  -p slow_interpreter --hypothesis-profile=slow-interpreter -q $(VALGRIND_TESTS)

fuzz: build
	FUZZ_EXAMPLES=$(FUZZ_EXAMPLES) $(VPY) -m pytest -p no:cacheprovider \
	  tests/hardening/test_fuzz_entry_points.py $(PYTEST_ARGS)
