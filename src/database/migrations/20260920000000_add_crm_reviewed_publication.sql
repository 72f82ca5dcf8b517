-- The installation's identity towards the CRM server and the snapshots the user approved for publication.
CREATE TABLE crm_connector_identity (
    id TEXT PRIMARY KEY CHECK (id = 'installation'),
    source_id TEXT NOT NULL UNIQUE
);

CREATE TABLE crm_publication_queue (
    id TEXT PRIMARY KEY,
    source_id TEXT NOT NULL,
    local_meeting_id TEXT NOT NULL,
    revision INTEGER NOT NULL CHECK (revision > 0),
    snapshot TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('queued', 'sent', 'blocked')),
    created_at TEXT NOT NULL,
    last_error TEXT,
    remote_meeting_id TEXT,
    UNIQUE (source_id, local_meeting_id, revision)
);
