import type { PipStatus } from './components/StatusPip.svelte';
import type { ServiceStatus } from './records';

export type { HealthEvent } from './records';

const DISPLAY_NAMES: Record<string, string> = {
  'nats-server': 'Message bus',
  velmar: 'Velmar daemon',
  link: 'Authentication',
  'webhook-tunnel': 'Webhook tunnel',
  playground: 'Studio UI',
};

export function serviceDisplayName(name: string): string {
  return Object.hasOwn(DISPLAY_NAMES, name) ? DISPLAY_NAMES[name] : name;
}

export function servicePip(status: string): PipStatus {
  if (status === 'healthy') return 'success';
  if (status === 'failed') return 'failed';
  return 'pending';
}

/** A service's state in words, for assistive technology (the pip is only drawn). */
export function serviceStateText(status: string): string {
  if (status === 'healthy' || status === 'failed') return status;
  return 'starting';
}

/** A copy ordered by display name in the user's collation. */
export function sortedServices(services: readonly ServiceStatus[]): ServiceStatus[] {
  const collator = new Intl.Collator();
  return [...services].sort((a, b) =>
    collator.compare(serviceDisplayName(a.name), serviceDisplayName(b.name)),
  );
}
