# The two commands of the README. Both install what is missing first.
.PHONY: run test

JOBS := $(shell nproc)

run:
	scripts/install-deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release --target brennix zelk
	build/release/bin/brennix $(ARGS)

test:
	scripts/install-deps
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build/test
	ctest --test-dir build/test --output-on-failure --no-tests=error -j$(JOBS) \
		|| { scripts/test-failure-summary; exit 1; }
