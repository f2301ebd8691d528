// Run after every unit test: no call it made through the fake bridge strayed
// from the page–native contract.
import { afterEach, expect } from 'vitest';
import { contractViolations } from './fakeBridge';

afterEach(() => {
  const seen = contractViolations.splice(0);
  expect(seen, 'bridge calls that stray from src/api/contract.json').toEqual([]);
});
