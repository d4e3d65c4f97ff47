// Under Node the graphemes add-on reads its tables through Buffer.from(...).buffer and ignores the
// byte offset; with pooled buffers its widths come out wrong or loading fails. Unpooled buffers own
// their ArrayBuffer from offset 0.
import { Buffer } from 'node:buffer';

Buffer.poolSize = 0;
(globalThis as { __PELLORA_TEST__?: boolean }).__PELLORA_TEST__ = true;
