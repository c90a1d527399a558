/**
 * The wizard's decisions about the launch stage and the retry notice, as plain functions.
 * The road's other decisions live beside their data (version.ts, download.ts, nextStep in the
 * store). page/tests/decisions.cases.json holds their cases; the terminal front end reads the
 * same table, so both front ends take the same road.
 */
import type { HealthEvent } from './services';
import type { ServiceStatus } from './records';

export type LaunchStage =
  | 'idle'
  | 'connecting'
  | 'waiting'
  | 'long-wait'
  | 'timeout'
  | 'ready'
  | 'unreachable'
  | 'shutting-down';

/** The user may push the health wait's hard deadline back this many times. */
export const MAX_EXTENSIONS = 2;

/** The stage after a `wait_for_services` record. */
export function nextLaunchStage(stage: LaunchStage, record: HealthEvent): LaunchStage {
  switch (record.kind) {
    case 'connecting':
      return 'connecting';
    case 'connected':
      return 'waiting';
    case 'snapshot':
      if (record.shutting_down) return 'shutting-down';
      return record.all_healthy ? 'ready' : stage;
    case 'soft-deadline':
      return stage === 'waiting' ? 'long-wait' : stage;
    case 'timeout':
      return 'timeout';
    case 'unreachable':
      return 'unreachable';
    case 'shutting-down':
      return 'shutting-down';
  }
}

/**
 * What a time-out offers besides waiting longer: "exit" when a service failed, "open-anyway"
 * when none failed and the web UI is healthy, otherwise nothing.
 */
export function timeoutOffer(
  stage: LaunchStage,
  services: readonly ServiceStatus[],
): 'exit' | 'open-anyway' | 'none' {
  if (stage !== 'timeout') return 'none';
  if (services.some((s) => s.status === 'failed')) return 'exit';
  return services.some((s) => s.name === 'playground' && s.status === 'healthy')
    ? 'open-anyway'
    : 'none';
}

export function canExtendWait(extensions: number): boolean {
  return extensions < MAX_EXTENSIONS;
}

/**
 * A service that reports "failed": "wait" follows the wait to its end, where a person decides
 * (the window always does); "grace" ends the wait as a failure once the service has stayed
 * failed for a short while, for an unattended run that goes back to the previous version by
 * itself.
 */
export function onFailedService(canAsk: boolean, rollbackOnFailure: boolean): 'wait' | 'grace' {
  return !canAsk && rollbackOnFailure ? 'grace' : 'wait';
}

/**
 * The download's whole-number percentage, halves upward; 0 while the size is unknown.
 * Integer arithmetic: in floating point 29 / 200 × 100 is 14.499…, which would round down.
 */
export function progressPercent(downloaded: number, total: number): number {
  if (!(total > 0)) return 0;
  const d = BigInt(Math.max(0, Math.trunc(downloaded)));
  const t = BigInt(Math.trunc(total));
  if (t === 0n) return 0;
  return Number((d * 200n + t) / (2n * t));
}

/**
 * The notice shown while a failed download attempt waits for its retry: `attempt` counts the
 * retries (the first try is not one), `max` is how many there are in all.
 */
export function retryNotice(attempt: number, max: number, delaySecs: number): string {
  return `Retry ${attempt} of ${max} in ${delaySecs} s`;
}

/** What a tool that could not be set up means for Studio, by the tool's row name. */
const TOOL_FAILURE_MEANINGS: Record<string, string> = {
  'Claude Code': 'agents that use Claude Code cannot run until it is installed',
  'agent-browser': 'agents cannot use a web browser until it is set up',
  'Python runtime': 'the first agent run sets it up itself and takes longer',
};

/** The meaning of a failed tool for the note the Ready screen keeps; empty for one unknown. */
export function toolFailureMeaning(tool: string): string {
  return Object.hasOwn(TOOL_FAILURE_MEANINGS, tool) ? TOOL_FAILURE_MEANINGS[tool] : '';
}
