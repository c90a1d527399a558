// The records the host answers with or streams on channels, as the native side writes them.

export interface PlatformEntry {
  url: string;
  sha256: string;
  size: number;
  /** The file index and pack of an update that fetches only changed files, when named. */
  index?: { url: string; sha256: string; size: number };
  pack?: { url: string; size: number };
}

/** A `delta_update` progress record. */
export type DeltaEvent =
  | {
      type: 'plan';
      fetch_bytes: number;
      full_bytes: number;
      files_fetched: number;
      files_copied: number;
      files_hashed: number;
      bytes_hashed: number;
      hash_ms: number;
    }
  | { type: 'progress'; downloaded: number; total: number; full: number; bytes_per_sec: number }
  | { type: 'retrying'; attempt: number; max_attempts: number; delay_secs: number; error: string };

/** What `delta_update` answers: the staged tree, or why the full archive is needed. */
export interface DeltaOutcome {
  staged: string | null;
  fallback: string;
  fetched: number;
  full: number;
}

export interface Manifest {
  version: string;
  platforms: Record<string, PlatformEntry>;
}

export interface InstalledMarker {
  version: string;
  installed_at: string;
}

/** What there is to go back to (`read_rollback`). */
export interface RollbackState {
  /** The version kept when an update replaced it; null when none is kept. */
  previous: string | null;
  /** The version this installation went back from, when it did. */
  rolled_back_from: string | null;
  /** Why what lies where the kept version belongs is none to go back to; null otherwise. */
  refused: string | null;
}

/** A rollback done: from the version that was installed to the kept one. */
export interface RollbackDone {
  from: string;
  to: string;
}

export interface ServiceStatus {
  name: string;
  status: string;
  since_secs?: number;
}

/** A `download_file` progress record. */
export type DownloadEvent =
  | { type: 'progress'; downloaded: number; total: number; bytes_per_sec: number }
  | { type: 'retrying'; attempt: number; max_attempts: number; delay_secs: number; error: string }
  | { type: 'done' }
  | { type: 'error'; message: string };

/** An `extract_archive` progress record. */
export type ExtractEvent =
  | { type: 'progress'; entries_done: number }
  | { type: 'done' }
  | { type: 'error'; message: string };

/** A `wait_for_services` record. */
export type HealthEvent =
  | { kind: 'connecting' }
  | { kind: 'connected' }
  | {
      kind: 'snapshot';
      uptime_secs: number;
      services: ServiceStatus[];
      all_healthy: boolean;
      shutting_down: boolean;
    }
  | { kind: 'soft-deadline' }
  | { kind: 'timeout'; stuck: string[]; playground_healthy: boolean }
  | { kind: 'unreachable'; reason: string }
  | { kind: 'shutting-down' };

export interface PrewarmResult {
  uv_path: string;
  sdk_version: string;
  warmed: boolean;
}

export interface ClaudeInstallResult {
  path: string;
  installed_now: boolean;
}
