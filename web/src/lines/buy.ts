// The notice card's "subscribe" button. The home screen's frame owns the buy
// page (its banner, the sign-on code) and registers its opener here; until one
// is registered the button still leads somewhere: the operator's buy page in
// the system browser.
import { pickSiteBase, siteBase } from '../config/clientConfig';
import { openLink } from '../support/openLink';

let opener: (() => void) | null = null;

/** Registers the home screen's buy-page opener; returns the removal. */
export function setLineListBuyAction(open: () => void): () => void {
  opener = open;
  return () => {
    if (opener === open) opener = null;
  };
}

export function openBuyPage(): void {
  if (opener) {
    opener();
    return;
  }
  pickSiteBase()
    .catch(() => siteBase())
    .then((base) => openLink(`${base}/dashboard/buy`));
}
