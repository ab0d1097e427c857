// A Storage kept in memory, and one whose every access throws (a browser with
// storage switched off), for the page's storage rules.
export class MemoryStorage implements Storage {
  private m = new Map<string, string>();
  get length() {
    return this.m.size;
  }
  clear() {
    this.m.clear();
  }
  getItem(k: string) {
    return this.m.has(k) ? this.m.get(k)! : null;
  }
  key(i: number) {
    return [...this.m.keys()][i] ?? null;
  }
  removeItem(k: string) {
    this.m.delete(k);
  }
  setItem(k: string, v: string) {
    this.m.set(k, String(v));
  }
}

export class BrokenStorage extends MemoryStorage {
  override getItem(): string | null {
    throw new Error('storage disabled');
  }
  override setItem(): void {
    throw new Error('storage disabled');
  }
  override removeItem(): void {
    throw new Error('storage disabled');
  }
}

/** Installs fresh local and session storages on the global object. */
export function installStorages(local: Storage = new MemoryStorage(), session: Storage = new MemoryStorage()) {
  Object.defineProperty(globalThis, 'localStorage', { value: local, configurable: true, writable: true });
  Object.defineProperty(globalThis, 'sessionStorage', { value: session, configurable: true, writable: true });
  return { local, session };
}
