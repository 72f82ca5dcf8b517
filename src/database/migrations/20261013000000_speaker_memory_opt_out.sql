-- Speakers whose voice the user made the program forget: only the meeting-scoped key is kept.
CREATE TABLE speaker_memory_opt_out (
    meeting_id TEXT NOT NULL,
    speaker TEXT NOT NULL,
    PRIMARY KEY (meeting_id, speaker)
);
