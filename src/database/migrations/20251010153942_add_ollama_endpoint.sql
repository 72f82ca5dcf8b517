-- Address of the user's Ollama server; NULL when none is set.
ALTER TABLE settings ADD COLUMN ollamaEndpoint TEXT;
