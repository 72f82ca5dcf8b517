-- The user's speaker corrections, kept apart from the machine's labels, and the names of a meeting's speakers.
CREATE TABLE speaker_overrides (
    transcript_id TEXT PRIMARY KEY,
    meeting_id TEXT NOT NULL,
    speaker TEXT NOT NULL,
    original_speaker TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_speaker_overrides_meeting ON speaker_overrides(meeting_id);

CREATE TABLE speaker_names (
    meeting_id TEXT NOT NULL,
    speaker TEXT NOT NULL,
    display_name TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (meeting_id, speaker)
);
