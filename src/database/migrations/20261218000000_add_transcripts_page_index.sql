-- A page of a meeting's lines is read in start order (then save order). With this index the page is
-- found by walking the meeting's entries, already in that order, instead of sorting every line of
-- the meeting for each page.
CREATE INDEX IF NOT EXISTS idx_transcripts_meeting_start ON transcripts(meeting_id, audio_start_time);
