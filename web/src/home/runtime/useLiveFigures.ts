// What the frame's live-speed panel shows, read from the screen state: the
// gauge's value and scale, the speed texts and the connected time.
import { useSession } from '../../session/store';
import { connectedSeconds } from '../connect/rules';
import { useHome } from '../state';
import { gaugeScale, speedFigure } from './periodic';

export function useLiveFigures() {
  const connected = useHome((s) => s.connected);
  const current = useHome((s) => s.currentSpeed);
  const peak = useHome((s) => s.peakSpeed);
  const clock = useHome((s) => s.clock);
  const connectedAt = useSession((s) => s.connectedAt);
  return {
    gauge: gaugeScale(connected, current, peak),
    download: speedFigure(connected, current),
    peak: speedFigure(connected, peak),
    /** whole seconds of the running connection; 0 when not connected */
    connectedSeconds: connectedSeconds(connected, connectedAt, clock),
  };
}
