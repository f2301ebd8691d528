import { StrictMode, useEffect, type ReactNode } from 'react';
import { LanguageProvider } from '../i18n';
import { PageRoot } from './PageRoot';

// Runs once the tree is on screen (after a hydration: once it is live).
function Mounted({ then }: { then?: () => void }) {
  useEffect(() => then?.(), [then]);
  return null;
}

// The page's whole tree, one definition for the window (under the browser's
// router) and for the build's prerender of the first screen (under a memory
// router): a hydration matches only if both render the very same tree.
export function pageTree(router: (page: ReactNode) => ReactNode, onMounted?: () => void): ReactNode {
  return (
    <StrictMode>
      <LanguageProvider>
        {router(<PageRoot />)}
        <Mounted then={onMounted} />
      </LanguageProvider>
    </StrictMode>
  );
}
