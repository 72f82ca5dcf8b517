import { invoke, type Store } from '@/core/bridge';

// The value stored under `key`, or undefined when the key is absent. The store answers a get with
// [value, exists], so a stored null and a missing key stay apart.
export async function storeGet<T>(store: Store, key: string): Promise<T | undefined> {
  const answer = await invoke<unknown>('plugin:store|get', { rid: store.rid, key });
  if (Array.isArray(answer) && answer.length === 2 && typeof answer[1] === 'boolean') {
    return answer[1] ? (answer[0] as T) : undefined;
  }
  return answer === null ? undefined : (answer as T);
}
