/**
 * The wizard's decisions about the launch stage and the retry notice, as plain functions.
 * The road's other decisions live beside their data (version.ts, download.ts, nextStep in the
 * store). page/tests/decisions.cases.json holds their cases; the terminal front end reads the
 * same table, so both front ends take the same road.
 */
import type { HealthEvent } from './services';
import type { LaunchStage, ServiceStatus } from './state.svelte';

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

/** The download's whole-number percentage, halves upward; 0 while the size is unknown. */
export function progressPercent(downloaded: number, total: number): number {
  return total > 0 ? Math.round((downloaded / total) * 100) : 0;
}

/** The notice shown while a failed download attempt waits for its retry. */
export function retryNotice(attempt: number, max: number, delaySecs: number): string {
  return `Attempt ${attempt} of ${max} failed — retrying in ${delaySecs}s`;
}
