# cmake -DFILE=<path> -P write_checksum.cmake: writes the SHA-256 of FILE's content, alone, to
# FILE.sum (no path in it, so the checksum is the same in every checkout).
file(SHA256 "${FILE}" sum)
file(WRITE "${FILE}.sum" "${sum}\n")
