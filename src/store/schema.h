// data.db's one table and the statements that count on it. The bench's
// plain-SQLite references run these very statements, so that they measure
// the table the bot writes, not a copy of it that could drift.
#pragma once

namespace tallybot::store_schema {

inline constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS group_message_counts (\n"
    "    group_id TEXT PRIMARY KEY,\n"
    "    message_count INTEGER NOT NULL DEFAULT 0,\n"
    "    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_updated_at ON group_message_counts(updated_at);";

// One message counted in its chat: the row made at 1, or raised by one.
inline constexpr const char* kUpsert =
    "INSERT INTO group_message_counts (group_id, message_count, updated_at) "
    "VALUES (?, 1, CURRENT_TIMESTAMP) "
    "ON CONFLICT(group_id) DO UPDATE SET "
    "message_count = message_count + 1, updated_at = CURRENT_TIMESTAMP";

inline constexpr const char* kSelectCount = "SELECT message_count FROM group_message_counts WHERE group_id = ?";

}  // namespace tallybot::store_schema
