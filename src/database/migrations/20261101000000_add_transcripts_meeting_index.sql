-- One meeting's lines are read, counted and deleted by meeting; without this index each of
-- those statements scans the lines of the whole library.
CREATE INDEX IF NOT EXISTS idx_transcripts_meeting_id ON transcripts(meeting_id);
