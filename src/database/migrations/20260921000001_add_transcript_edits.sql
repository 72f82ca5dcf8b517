-- The user's wording changes and hidden lines, keyed by transcript line; the machine's text stays untouched.
CREATE TABLE transcript_edits (
    transcript_id TEXT PRIMARY KEY,
    meeting_id TEXT NOT NULL,
    edited_text TEXT,
    hidden INTEGER NOT NULL DEFAULT 0 CHECK (hidden IN (0, 1)),
    original_text TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_transcript_edits_meeting ON transcript_edits(meeting_id);
