// Replay operations built from an attach reply's segments: a resize whenever a segment's grid
// differs from the grid in force, then a write when it carries text.

export interface Grid {
  cols: number;
  rows: number;
}

export interface Segment extends Grid {
  data: string;
}

export type ReplayOperation = ({ kind: 'resize' } & Grid) | { kind: 'write'; data: string };

export function buildOperations(segments: readonly Segment[], start: Grid): ReplayOperation[] {
  const operations: ReplayOperation[] = [];
  let current = { cols: start.cols, rows: start.rows };
  for (const segment of segments) {
    if (segment.cols !== current.cols || segment.rows !== current.rows) {
      current = { cols: segment.cols, rows: segment.rows };
      operations.push({ kind: 'resize', ...current });
    }
    if (segment.data !== '') operations.push({ kind: 'write', data: segment.data });
  }
  return operations;
}

export function segmentChars(segments: readonly Segment[]): number {
  return segments.reduce((sum, segment) => sum + segment.data.length, 0);
}
