-- The remote second-pass settings: a single row with id '1', off until the user configures it.
CREATE TABLE IF NOT EXISTS deep_plus_settings (
    id TEXT PRIMARY KEY DEFAULT '1',
    enabled INTEGER NOT NULL DEFAULT 0,
    endpoint TEXT NOT NULL DEFAULT '',
    api_key TEXT NOT NULL DEFAULT '',
    tls_fingerprint TEXT NOT NULL DEFAULT '',
    model TEXT NOT NULL DEFAULT 'voxtral-small',
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

INSERT OR IGNORE INTO deep_plus_settings (id) VALUES ('1');
