#pragma once
// The PDF reader's program (src/summary/pdf_text_main.cpp): its file name and exit statuses, shared by
// the program and the desktop program that runs it.
namespace qv::summary::pdf_text {

inline constexpr const char* PROGRAM = "quorvantelix-pdf-text";

inline constexpr int USAGE = 2;
inline constexpr int NOT_A_PDF = 3;
inline constexpr int LOCKED = 4;
inline constexpr int FAILED = 5;

}  // namespace qv::summary::pdf_text
