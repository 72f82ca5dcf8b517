// The unit that builds the program's precompiled header (src/pch.hpp).
