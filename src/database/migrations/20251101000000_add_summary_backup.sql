-- The previous result while a regeneration runs, so that a failed or cancelled one can restore it.
ALTER TABLE summary_processes ADD COLUMN result_backup TEXT;
ALTER TABLE summary_processes ADD COLUMN result_backup_timestamp TEXT;
