-- Voice memory: people, their confirmed voiceprints, the unconfirmed voiceprints of each meeting's
-- speakers and the user's answers to suggestions. No audio is stored.
CREATE TABLE people (
    id TEXT PRIMARY KEY,
    display_name TEXT NOT NULL,
    is_me INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE UNIQUE INDEX idx_people_name ON people(display_name COLLATE NOCASE);

CREATE TABLE voiceprints (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    person_id TEXT NOT NULL REFERENCES people(id) ON DELETE CASCADE,
    meeting_id TEXT NOT NULL,
    speaker TEXT NOT NULL,
    model TEXT NOT NULL,
    embedding BLOB NOT NULL,
    seconds REAL NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (meeting_id, speaker)
);

CREATE INDEX idx_voiceprints_person ON voiceprints(person_id, model);

CREATE TABLE meeting_voiceprints (
    meeting_id TEXT NOT NULL,
    speaker TEXT NOT NULL,
    model TEXT NOT NULL,
    embedding BLOB NOT NULL,
    seconds REAL NOT NULL,
    was_mic INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (meeting_id, speaker)
);

CREATE TABLE speaker_suggestion_feedback (
    meeting_id TEXT NOT NULL,
    speaker TEXT NOT NULL,
    person_id TEXT NOT NULL,
    verdict TEXT NOT NULL CHECK (verdict IN ('rejected', 'dismissed')),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (meeting_id, speaker, person_id)
);
