// A key-value store in memory, standing in for localStorage in tests.
import type { KV } from '../storage';

export class MemoryKV implements KV {
  data = new Map<string, string>();
  getItem(k: string) {
    return this.data.has(k) ? this.data.get(k)! : null;
  }
  setItem(k: string, v: string) {
    this.data.set(k, v);
  }
  removeItem(k: string) {
    this.data.delete(k);
  }
}
