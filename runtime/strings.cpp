// SPDX-License-Identifier: Apache-2.0
// String-table operations: LoadStringTable reads the effect's key=default entries (and, when the
// instance has one, a translation file of key=text lines that is checked against them),
// GetTableString hands out the text of an entry, ReleaseStringTable gives the table back.
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "host_internal.h"

namespace lentora::host::detail {

namespace {

/// Most entries a table may declare; a descriptor claiming more is taken as corrupt.
constexpr uint64_t kMaxEntries = 1 << 16;

/// A loaded table: the host's reference replaces the descriptor's address.
struct LoadedTable {
    HostCore* core = nullptr;
    std::string name;
    std::vector<std::string> keys;
    std::vector<std::string> texts;
};

/// Every table loaded and not released, so that a reference is checked before it is used.
std::mutex g_tables_mutex;
std::set<const LoadedTable*> g_tables;

const LoadedTable* Known(ZR_StringTableRef ref) {
    std::lock_guard lock(g_tables_mutex);
    auto* table = static_cast<const LoadedTable*>(ref);
    return g_tables.count(table) != 0 ? table : nullptr;
}

size_t CountChar(const std::string& text, char c) {
    size_t n = 0;
    for (char t : text) n += t == c ? 1 : 0;
    return n;
}

/// Applies the translation file at path to table; returns "" or the reason it was refused.
std::string ApplyTranslations(const std::string& path, LoadedTable& table) {
    std::ifstream in(path);
    if (!in) {
        return "cannot read the translation file " + path;
    }
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < table.keys.size(); ++i) index[table.keys[i]] = i;
    std::string line;
    int line_number = 0;
    while (std::getline(in, line)) {
        ++line_number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const std::string where = path + " line " + std::to_string(line_number) + ": ";
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            return where + "expected key=text";
        }
        const std::string key = line.substr(0, eq);
        const std::string text = line.substr(eq + 1);
        auto it = index.find(key);
        if (it == index.end()) {
            return where + "unknown key " + key;
        }
        const std::string& original = table.texts[it->second];
        if (CountLongConversions(text.c_str()) > CountLongConversions(original.c_str())) {
            return where + "more %ld conversions than the text it translates";
        }
        if (CountChar(text, '|') != CountChar(original, '|')) {
            return where + "a different number of choices than the text it translates";
        }
        table.texts[it->second] = text;
    }
    return "";
}

ZR_Err LoadStringTableOp(ZR_StringTableRef* ref, int32_t) {
    CallContext* call = CurrentCall();
    if (ref == nullptr || *ref == nullptr || call == nullptr) {
        return kErrBadArgument;
    }
    HostCore& core = *call->core;
    core.load_error.clear();
    const auto* descriptor = static_cast<const ZR_StringTable*>(*ref);
    if (descriptor->count == 0 || descriptor->count > kMaxEntries ||
        descriptor->entries == nullptr ||
        descriptor->entries[descriptor->count - 1].text != nullptr) {
        core.load_error = "the effect's string table is malformed";
        return kErrBadArgument;
    }
    auto table = std::make_unique<LoadedTable>();
    table->core = &core;
    table->name = descriptor->name != nullptr ? descriptor->name : "";
    for (uint64_t i = 0; i + 1 < descriptor->count; ++i) {
        const char* text = descriptor->entries[i].text;
        if (text == nullptr) {
            core.load_error = "entry " + std::to_string(i) + " of the string table has no text";
            return kErrBadArgument;
        }
        const char* eq = std::strchr(text, '=');
        if (eq == nullptr) {
            table->keys.emplace_back(text);
            table->texts.emplace_back(text);
        } else {
            table->keys.emplace_back(text, eq);
            table->texts.emplace_back(eq + 1);
        }
    }
    if (!core.translations_path.empty()) {
        core.load_error = ApplyTranslations(core.translations_path, *table);
        if (!core.load_error.empty()) {
            return kErrBadArgument;
        }
    }
    {
        std::lock_guard lock(g_tables_mutex);
        g_tables.insert(table.get());
    }
    {
        std::lock_guard lock(core.mutex);
        ++core.counters.string_tables_loaded;
        ++core.counters.string_tables_outstanding;
    }
    *ref = table.release();
    return 0;
}

const char* GetTableStringOp(ZR_StringTableRef ref, int32_t index, int32_t, int32_t) {
    const LoadedTable* table = Known(ref);
    if (table == nullptr || index < 0 || static_cast<size_t>(index) >= table->texts.size()) {
        return "";
    }
    return table->texts[static_cast<size_t>(index)].c_str();
}

ZR_Err ReleaseStringTableOp(ZR_StringTableRef* ref) {
    if (ref == nullptr) {
        return kErrBadArgument;
    }
    auto* table = static_cast<LoadedTable*>(*ref);
    {
        std::lock_guard lock(g_tables_mutex);
        if (g_tables.erase(table) == 0) {
            return kErrBadRelease;
        }
    }
    {
        std::lock_guard lock(table->core->mutex);
        ++table->core->counters.string_tables_released;
        --table->core->counters.string_tables_outstanding;
    }
    delete table;
    *ref = nullptr;
    return 0;
}

}  // namespace

int64_t DropStringTablesOf(const HostCore* core) {
    std::lock_guard lock(g_tables_mutex);
    int64_t dropped = 0;
    for (auto it = g_tables.begin(); it != g_tables.end();) {
        if ((*it)->core == core) {
            delete *it;
            it = g_tables.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    }
    return dropped;
}

void FillStringOps(ZR_StringOps& strings) {
    strings.LoadStringTable = &LoadStringTableOp;
    strings.GetTableString = &GetTableStringOp;
    strings.ReleaseStringTable = &ReleaseStringTableOp;
}

}  // namespace lentora::host::detail
