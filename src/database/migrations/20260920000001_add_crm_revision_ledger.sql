-- The highest revision used per meeting and source, so a published revision is never used again.
CREATE TABLE crm_publication_revisions (
    source_id TEXT NOT NULL,
    local_meeting_id TEXT NOT NULL,
    revision INTEGER NOT NULL CHECK (revision > 0),
    PRIMARY KEY (source_id, local_meeting_id)
);

INSERT INTO crm_publication_revisions (source_id, local_meeting_id, revision)
SELECT source_id, local_meeting_id, MAX(revision)
FROM crm_publication_queue
GROUP BY source_id, local_meeting_id;
