/*
 * Checks a counter whose advance() returns a new value and thereby makes the value read before it
 * stale, first on one thread, then with four threads advancing one shared object.
 */
#include "rt/epoch.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

TEST(Epoch, AdvanceInvalidatesEarlierStarts) {
    qv::rt::Epoch epoch;
    auto first = epoch.current();
    EXPECT_TRUE(epoch.is_current(first));
    auto second = epoch.advance();
    EXPECT_NE(first, second);
    EXPECT_FALSE(epoch.is_current(first));
    EXPECT_TRUE(epoch.is_current(second));
    EXPECT_EQ(epoch.current(), second);
}

TEST(Epoch, ConcurrentAdvancesHandOutDistinctValues) {
    static qv::rt::Epoch epoch;  // usable as a process-wide static
    constexpr int THREADS = 4, EACH = 1000;
    std::vector<std::vector<std::uint64_t>> got(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) got[t].push_back(epoch.advance());
        });
    for (auto& t : threads) t.join();
    std::set<std::uint64_t> all;
    for (auto& v : got) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(THREADS * EACH));
    // The set holds 4000 entries only if no two advances returned the same number; the largest of
    // them must also be the current one, so the values grow.
    EXPECT_EQ(epoch.current(), *all.rbegin());
}

}  // namespace
