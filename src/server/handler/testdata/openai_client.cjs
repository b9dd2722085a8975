// Drives the OpenAI-compatible endpoint with the official client, unchanged.
// Arguments: the npm folder holding the client, the base URL, the API key.
// Prints one JSON line per step, and one per streamed delta as it arrives.
const { createRequire } = require('node:module');
const path = require('node:path');

const [npmDir, baseURL, apiKey] = process.argv.slice(2);
const mod = createRequire(path.join(npmDir, 'package.json'))('openai');
const OpenAI = mod.OpenAI || mod.default || mod;
const client = new OpenAI({ baseURL, apiKey, maxRetries: 0, timeout: 120000 });
const say = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const messages = [{ role: 'user', content: 'hi' }];

(async () => {
  const models = await client.models.list();
  say({ step: 'models', ids: models.data.map((m) => m.id) });
  const plain = await client.chat.completions.create({ model: 'default', messages });
  say({ step: 'plain', content: plain.choices[0].message.content });
  const stream = await client.chat.completions.create({ model: 'default', messages, stream: true });
  for await (const chunk of stream) {
    const delta = chunk.choices[0] && chunk.choices[0].delta && chunk.choices[0].delta.content;
    if (delta) say({ step: 'delta', content: delta });
  }
  say({ step: 'done' });
})().catch((e) => {
  say({ step: 'error', message: String(e) });
  process.exit(1);
});
