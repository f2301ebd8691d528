// The page's lint rules: the recommended JavaScript and TypeScript sets and the
// rules of hooks, over the page's own sources. Layout is the formatter's
// (.prettierrc.json), not lint's.
import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import tseslint from 'typescript-eslint';

export default tseslint.config(
  { ignores: ['dist/', 'node_modules/', 'scripts/', '*.config.*'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ['src/**/*.{ts,tsx}'],
    plugins: { 'react-hooks': reactHooks },
    rules: {
      // The page starts a flag at its safe value before a try that may set it
      // ("let connected = false; try { connected = await ... }"), on purpose.
      'no-useless-assignment': 'off',
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
    },
  },
);
