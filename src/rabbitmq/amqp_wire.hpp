#pragma once

// Conversions between our types and rabbitmq-c's wire types, shared by the
// client API and the connection's I/O thread.

#include <amqp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "rabbitmq/amqp_client.hpp"

namespace tillpod::rabbitmq::detail {

inline std::string bytesToString(amqp_bytes_t bytes) {
    return bytes.len == 0 ? std::string() : std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

// A view of `text` for rabbitmq-c; valid while `text` lives unchanged.
inline amqp_bytes_t stringBytes(const std::string& text) {
    amqp_bytes_t bytes;
    bytes.len = text.size();
    bytes.bytes = const_cast<char*>(text.data());
    return bytes;
}

// Text of a broker's close, in the usual client form.
inline Error brokerError(std::uint16_t code, amqp_bytes_t text) {
    return Error("Exception (" + std::to_string(code) + ") Reason: \"" + bytesToString(text) + "\"", code);
}

inline Error libraryError(int status) { return Error(amqp_error_string2(status), status); }

// Keeps the entries' storage alive for as long as the table is in use.
class WireTable {
public:
    explicit WireTable(const FieldTable& table) {
        entries_.reserve(table.size());
        for (const auto& [key, value] : table) {
            amqp_table_entry_t entry{};
            entry.key = stringBytes(key);
            entry.value.kind = AMQP_FIELD_KIND_UTF8;
            entry.value.value.bytes = stringBytes(value);
            entries_.push_back(entry);
        }
        table_.num_entries = static_cast<int>(entries_.size());
        table_.entries = entries_.empty() ? nullptr : entries_.data();
    }
    const amqp_table_t& get() const { return table_; }

private:
    std::vector<amqp_table_entry_t> entries_;
    amqp_table_t table_{};
};

}  // namespace tillpod::rabbitmq::detail
