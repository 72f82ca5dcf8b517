-- What is known of each delivery. A queued row of an older database may have been sent without an
-- acknowledgement, so existing rows read 'unknown'; rows already sent are confirmed.
ALTER TABLE crm_publication_queue ADD COLUMN delivery_state TEXT NOT NULL DEFAULT 'unknown'
    CHECK (delivery_state IN ('not_sent', 'unknown', 'confirmed', 'rejected'));

UPDATE crm_publication_queue SET delivery_state = 'confirmed' WHERE status = 'sent';
