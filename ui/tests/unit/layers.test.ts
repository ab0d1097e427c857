import { describe, expect, it } from 'vitest';
import { trapStep } from '../../src/helpers/layers';

describe('Tab inside an open dialog', () => {
  it.each([
    // focusable count, focused index (-1 outside), Shift held → where the focus goes (null: the browser's own step)
    [3, 2, false, 0],
    [3, 0, true, 2],
    [3, 1, false, null],
    [3, 1, true, null],
    [3, -1, false, 0],
    [3, -1, true, 2],
    [1, 0, false, 0],
    [1, 0, true, 0],
    [0, -1, false, null],
  ])('%i controls, focus at %i, back %s → %s', (count, at, back, want) => {
    expect(trapStep(count, at, back)).toBe(want);
  });
});
