-- Live translations saved with the transcript: text only, one row per translated line.
CREATE TABLE transcript_translations (
    transcript_id TEXT PRIMARY KEY NOT NULL,
    meeting_id TEXT NOT NULL,
    translated_text TEXT NOT NULL,
    target_lang TEXT,
    number_warning INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX idx_transcript_translations_meeting ON transcript_translations(meeting_id);
