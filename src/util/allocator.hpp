#pragma once
// How the program uses the C library's allocator.
//
// Freed memory stays with the arena it came from. malloc_trim returns the free pages inside every
// arena, but the free end of a thread's arena shrinks only past the library's adaptive threshold,
// so an arena stays about as large as the most its threads ever held at once. The library gives
// each new thread an arena of its own, up to eight per core, and pooled workers take turns at a
// recording's roles (pipeline, saver, transcription, model load): unbounded, recording after
// recording leaves one more arena as large as the largest role. A few arenas shared by every
// thread bound that.
namespace qv::allocator {

inline constexpr int ARENAS = 4;

// Call at the start of main, before a second thread allocates: the bound applies to arenas made
// after it.
void bound_arenas();

// Gives the free pages of every arena back to the system (once a recording's sessions are gone).
void release_free_memory();

}  // namespace qv::allocator
