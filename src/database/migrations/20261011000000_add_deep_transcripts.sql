-- Second-pass texts stored beside the live lines, and the per-meeting progress of that pass.
CREATE TABLE deep_transcripts (
    transcript_id TEXT PRIMARY KEY,
    meeting_id TEXT NOT NULL,
    deep_text TEXT NOT NULL,
    engine TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_deep_transcripts_meeting ON deep_transcripts(meeting_id);

CREATE TABLE deep_transcript_runs (
    meeting_id TEXT PRIMARY KEY,
    engine TEXT NOT NULL,
    status TEXT NOT NULL,
    covered_seconds REAL NOT NULL DEFAULT 0,
    total_seconds REAL NOT NULL DEFAULT 0,
    error TEXT,
    started_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
