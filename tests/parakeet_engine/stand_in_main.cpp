// Installs the program stand-in into a model folder, for suites that drive the real program from
// outside (the browser suites):  qv_parakeet_stand_in MODEL_DIR [SENTENCE]
#include <gtest/gtest.h>

#include <cstdio>

#include "parakeet_engine/support/parakeet_fixture.hpp"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s MODEL_DIR [SENTENCE]\n", argv[0]);
        return 2;
    }
    qv::test::install_program_stand_in(argv[1], qv::test::StandIn::Sentence,
                                       argc == 3 ? argv[2] : qv::test::STAND_IN_SENTENCE);
    return ::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed() ? 1 : 0;
}
