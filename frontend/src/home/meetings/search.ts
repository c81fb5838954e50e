// The search palette's query rules and its debounced runner: short queries ask nothing, a query is
// sent 350 ms after the last change, and an answer to an older query is dropped.

import { realTimers, type Timers } from "../timers";

export const SEARCH_DEBOUNCE_MS = 350;

export function effectiveQuery(query: string): string {
  return query.trim().toLowerCase();
}

export function isSearchable(query: string): boolean {
  return effectiveQuery(query).length >= 2;
}

export interface SearchView<R> {
  results: R[];
  searching: boolean;
  failed: boolean;
}


export class SearchRunner<R> {
  private query = "";
  private timer: unknown = null;
  private generation = 0;
  private view: SearchView<R> = { results: [], searching: false, failed: false };

  constructor(
    private readonly search: (q: string) => Promise<R[]>,
    private readonly onChange: (v: SearchView<R>) => void,
    private readonly timers: Timers = realTimers,
    private readonly onFailure: (e: unknown) => void = (e) => console.warn("[search] searchMeetings failed:", e),
  ) {}

  private set(v: Partial<SearchView<R>>) {
    this.view = { ...this.view, ...v };
    this.onChange(this.view);
  }

  /// Takes the typed text; only a change of the effective query does anything.
  update(text: string): void {
    const q = effectiveQuery(text);
    if (q === this.query) return;
    this.query = q;
    this.generation++;
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    if (q.length < 2) {
      this.set({ results: [], searching: false, failed: false });
      return;
    }
    this.set({ searching: false, failed: false });
    const gen = this.generation;
    this.timer = this.timers.set(() => {
      this.timer = null;
      void this.run(q, gen);
    }, SEARCH_DEBOUNCE_MS);
  }

  private async run(q: string, gen: number) {
    this.set({ searching: true, failed: false });
    try {
      const results = await this.search(q);
      if (gen !== this.generation) return;
      this.set({ results, searching: false });
    } catch (e) {
      if (gen !== this.generation) return;
      this.onFailure(e);
      this.set({ results: [], failed: true, searching: false });
    }
  }

  /// Drops the pending timer and any answer still on its way.
  dispose(): void {
    this.generation++;
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    this.query = "";
  }
}
