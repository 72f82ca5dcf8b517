-- The speaker label decided by the machine, such as "system:S2".
ALTER TABLE transcripts ADD COLUMN speaker TEXT;
