// Set by the build: true only in test builds, which carry the page's test hooks.
declare const __PELLORA_TEST__: boolean;
