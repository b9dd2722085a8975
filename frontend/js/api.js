// The backend's JSON answers are {code, message, data}: a code other than 0
// is an error with the server's message.
import { api } from './app.js';

export async function call(path, options = {}) {
  const opts = { ...options };
  if (opts.body !== undefined && typeof opts.body !== 'string') {
    opts.body = JSON.stringify(opts.body);
    opts.headers = { 'Content-Type': 'application/json', ...(opts.headers || {}) };
  }
  const body = await api(path, opts);
  if (!body || body.code !== 0) throw new Error((body && body.message) || '请求失败');
  return body.data;
}
