#pragma once
// A table built in memory from a folder, with the views an AssetTable reads.
#include <string>
#include <vector>

#include "assets/builder.hpp"
#include "assets/table.hpp"

namespace qv::assets {

// Owns a table built in memory and the views an AssetTable reads.
struct MemoryTable {
    explicit MemoryTable(BuiltTable built) : built(std::move(built)) {
        for (const auto& e : this->built.entries) {
            records.push_back({e.key, blob.size(), e.compressed.size(), e.size});
            blob += e.compressed;
        }
        for (const auto& h : this->built.global_hashes) globals.emplace_back(h);
        for (const auto& [key, hashes] : this->built.page_hashes) {
            auto& list = page_lists.emplace_back();
            for (const auto& h : hashes) list.emplace_back(h);
        }
        std::size_t i = 0;
        for (const auto& [key, hashes] : this->built.page_hashes) pages.push_back({key, page_lists[i++]});
        data = {records, blob, globals, pages};
    }
    BuiltTable built;
    std::string blob;
    std::vector<EntryRecord> records;
    std::vector<std::string_view> globals;
    std::vector<std::vector<std::string_view>> page_lists;
    std::vector<PageHashRecord> pages;
    TableData data;
};

}  // namespace qv::assets
