import { act } from '@testing-library/react';
import { vi } from 'vitest';

// A recording stand-in for the object that the native document-start script
// provides as window.__nimbrel. Every call is recorded; answers come from
// per-name functions (a thrown value becomes the call's rejection).
export function createFakeBridge(label = 'main') {
  const calls = [];
  const answers = new Map();
  const subscriptions = new Map();
  let nextId = 1;

  const answer = (name, args) => {
    if (name === 'event.listen') return nextId++;
    if (name === 'event.unlisten') return null;
    const fn = answers.get(name);
    return fn ? fn(args) : null;
  };

  const bridge = {
    label,
    invoke(name, args) {
      calls.push({ name, args: structuredClone(args) });
      try {
        return Promise.resolve(answer(name, args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen(event, handler) {
      return bridge.invoke('event.listen', { event }).then((id) => {
        subscriptions.set(id, { event, handler });
        return () => {
          subscriptions.delete(id);
          return bridge.invoke('event.unlisten', { event, id });
        };
      });
    },
    // The native side calls this with the JSON writer's text as an object literal.
    _emit({ event, payload }) {
      for (const s of [...subscriptions.values()]) if (s.event === event) s.handler({ event, payload });
    },

    // Test helpers, not part of the page contract.
    calls,
    on(name, fn) {
      answers.set(name, fn);
      return bridge;
    },
    callsOf(name) {
      return calls.filter((c) => c.name === name).map((c) => c.args);
    },
    names() {
      return calls.map((c) => c.name);
    },
    listeners(event) {
      return [...subscriptions.values()].filter((s) => s.event === event).length;
    },
    emit(event, payload) {
      act(() => bridge._emit(JSON.parse(JSON.stringify({ event, payload }))));
    },
  };
  return bridge;
}

export function installFakeBridge(label = 'main') {
  const bridge = createFakeBridge(label);
  window.__nimbrel = bridge;
  return bridge;
}

// Lets answered calls, state updates and due (fake) timers run.
export async function settle(ms = 0) {
  await act(async () => {
    if (ms > 0) await vi.advanceTimersByTimeAsync(ms);
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

// A promise with its resolve and reject at hand, for answers that come late.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
