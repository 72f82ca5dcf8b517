-- JSON object of the user's OpenAI-compatible endpoint.
ALTER TABLE settings ADD COLUMN customOpenAIConfig TEXT;
