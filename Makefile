# The two front doors. Everything else lives in CMake and scripts/.
BUILD_DIR := build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release

.PHONY: run test package uninstall

run:
	./scripts/bootstrap
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target quorvantelix mirelkast tolvinard
	./$(BUILD_DIR)/quorvantelix

test:
	./scripts/bootstrap
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)
	./scripts/run-tests $(BUILD_DIR)

# The Debian package, build/quorvantelix_<version>_<arch>.deb (see README, "Install").
package:
	./scripts/bootstrap
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target deb

# Takes away what the program added to the user's own configuration: the virtual output device.
uninstall:
	./$(BUILD_DIR)/quorvantelix --remove-virtual-device
