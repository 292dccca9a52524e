import { cleanup } from '@testing-library/react';
import { afterEach, beforeEach, vi } from 'vitest';
import { installFakeBridge } from './fakeBridge.js';

beforeEach(() => {
  vi.useFakeTimers();
  installFakeBridge('main');
});

afterEach(() => {
  cleanup();
  vi.clearAllTimers();
  vi.useRealTimers();
  delete window.__nimbrel;
});
