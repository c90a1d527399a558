// The road's decisions, read from the table the terminal front end's tests read too.
import { describe, expect, test } from 'vitest';
import {
  canExtendWait,
  nextLaunchStage,
  onFailedService,
  progressPercent,
  retryNotice,
  timeoutOffer,
  toolFailureMeaning,
} from '../src/decisions';
import { cleanDownloadError, downloadTargetPath, fetchesChangedFiles, platformEntry } from '../src/download';
import {
  afterDetectionFailure,
  CONTINUE_ANYWAY_MODE,
  continuingCanHelp,
  detectionFailureHeading,
  onMissingKey,
  rolledBackRoad,
  stopStep,
  welcomeActions,
} from '../src/offers';
import { prefixMismatch, trimKey } from '../src/providers';
import type { HealthEvent } from '../src/services';
import { nextStep, type LaunchStage, type Manifest, type Step } from '../src/state.svelte';
import {
  compareVersions,
  decideMode,
  olderOffered,
  olderOfferedText,
  refetchDecision,
  type Mode,
} from '../src/version';
import table from './decisions.cases.json';

function sign(n: number): string {
  if (Number.isNaN(n)) return 'nan';
  return n < 0 ? 'negative' : n > 0 ? 'positive' : 'zero';
}

describe('shared decision table', () => {
  test.each(table.compareVersions as [string, string, string][])('compareVersions(%j, %j) is %s', (a, b, want) => {
    expect(sign(compareVersions(a, b))).toBe(want);
  });

  test.each(table.trimKey as [string, string][])('the key %j is kept as %j', (typed, kept) => {
    expect(trimKey(typed)).toBe(kept);
  });

  test.each(table.prefixMismatch as [string, string, boolean][])('a %s key %j lacks the prefix: %j', (provider, key, lacks) => {
    expect(prefixMismatch(provider, key)).toBe(lacks);
  });

  test.each(table.mode as [string | null, string, boolean, Mode][])('installed %j, available %j, launcher there %j: %s', (installed, available, launcher, mode) => {
    expect(decideMode(installed, available, launcher)).toBe(mode);
  });

  test.each(table.refetch)(
    'installed $installed, shown $shown, fetched again $fetched: $decision',
    ({ installed, shown, fetched, decision }) => {
      expect(refetchDecision(installed, shown, fetched)).toBe(decision);
    },
  );

  test.each(table.road)('road of $mode (key stored: $envHasProviderKey)', ({ mode, envHasProviderKey, steps }) => {
    const seen: Step[] = ['welcome'];
    while (seen.at(-1) !== 'launch') seen.push(nextStep(seen.at(-1)!, mode as Mode, envHasProviderKey));
    expect(seen).toEqual(steps);
  });

  test.each(table.welcome as [Mode, boolean, string, boolean, string | null][])(
    'Welcome in mode %s (running: %s) offers %s (stopping first: %s), then %s',
    (mode, running, primary, stopsFirst, secondary) => {
      expect(welcomeActions(mode, running)).toEqual({ primary, stopsFirst, secondary });
    },
  );

  test.each(table.rolledBack.roads)(
    'mode $mode offering $offered, rolled back from $rolledBackFrom (can ask $canAsk, taken anyway $takeAnyway): $road',
    ({ mode, offered, rolledBackFrom, canAsk, takeAnyway, road }) => {
      expect(rolledBackRoad(mode as Mode, offered, rolledBackFrom, canAsk, takeAnyway)).toBe(road);
    },
  );

  test.each(table.detectionFailure.roads as [boolean, boolean, boolean, string][])(
    'a failed detection, can ask %s, continue-anyway given %s, continuing can help %s: %s',
    (canAsk, given, canHelp, road) => {
      expect(afterDetectionFailure(canAsk, given, canHelp)).toBe(road);
    },
  );

  test.each(table.detectionFailure.canHelp as [string, boolean][])(
    'after %j, continuing afresh can help: %s',
    (error, canHelp) => {
      expect(continuingCanHelp(error)).toBe(canHelp);
    },
  );

  test.each(table.detectionFailure.headings as [boolean, string][])(
    'a failed detection with nothing installed (%s) is headed %j',
    (nothingInstalled, heading) => {
      expect(detectionFailureHeading(nothingInstalled)).toBe(heading);
    },
  );

  test.each(table.stopAt as [Mode, Step][])('a running Studio is stopped in mode %s at %s', (mode, step) => {
    expect(stopStep(mode)).toBe(step);
  });

  test.each(table.olderOffered.cases as [string | null, string, boolean][])(
    'installed %j, offered %j: an older release offered %s',
    (installed, available, older) => {
      expect(olderOffered(installed, available)).toBe(older);
      if (older)
        expect(olderOfferedText(installed!, available)).toBe(
          table.olderOffered.text.replace('{available}', available).replace('{installed}', installed!),
        );
    },
  );

  test.each(table.changedFiles)(
    'mode $mode, index named $index, pack named $pack: only changed files fetched $fetchesChangedFiles',
    ({ mode, index, pack, fetchesChangedFiles: want }) => {
      const entry = {
        url: 'https://h/a.tar.zst',
        sha256: 'a'.repeat(64),
        size: 1,
        ...(index ? { index: { url: 'https://h/a.index', sha256: 'b'.repeat(64), size: 1 } } : {}),
        ...(pack ? { pack: { url: 'https://h/a.pack', size: 1 } } : {}),
      };
      expect(fetchesChangedFiles(mode as Mode, entry)).toBe(want);
    },
  );

  test('going on after a failed detection starts the fresh road', () => {
    expect(CONTINUE_ANYWAY_MODE).toBe(table.detectionFailure.continuesAs);
  });

  test.each(table.missingKey.roads as [boolean, boolean, string][])(
    'no key at launch, can ask %s, skip-key given %s: %s',
    (canAsk, skipKey, road) => {
      expect(onMissingKey(canAsk, skipKey)).toBe(road);
    },
  );

  // A key given without asking is written at the key step where the road has one; where it
  // has none (an update with a stored key, an installation up to date), at once, never dropped.
  test.each(table.givenKey)('a key given in mode $mode (key stored: $envHasProviderKey): $at', ({ mode, envHasProviderKey, at }) => {
    const seen: Step[] = ['welcome'];
    while (seen.at(-1) !== 'launch') seen.push(nextStep(seen.at(-1)!, mode as Mode, envHasProviderKey));
    expect(seen.includes('api-keys') ? 'key-step' : 'at-once').toBe(at);
  });

  test.each(table.downloadTarget)('target of $url with digest $sha256', ({ tempDir, platform, url, sha256, path }) => {
    if (path === null) expect(() => downloadTargetPath(tempDir, platform, url, sha256)).toThrow();
    else expect(downloadTargetPath(tempDir, platform, url, sha256)).toBe(path);
  });

  test.each(table.platformEntry)('entry for $platform among $platforms', ({ platforms, platform, found }) => {
    const manifest: Manifest = {
      version: '1',
      platforms: Object.fromEntries(platforms.map((p) => [p, { url: 'u', sha256: 's', size: 1 }])),
    };
    expect(platformEntry(manifest, platform) !== null).toBe(found);
  });

  test.each(table.cleanDownloadError as [string | null, string][])('cleanDownloadError(%j) = %j', (text, shown) => {
    expect(cleanDownloadError(text)).toBe(shown);
  });

  test.each(table.progressPercent as [number, number, number][])('%d of %d bytes is %d %%', (done, total, pct) => {
    expect(progressPercent(done, total)).toBe(pct);
  });

  test.each(table.retryNotice as [number, number, number, string][])('retry notice %d of %d', (a, m, d, text) => {
    expect(retryNotice(a, m, d)).toBe(text);
  });

  test.each(table.toolFailureMeaning as [string, string][])('a failed %s means: %j', (tool, meaning) => {
    expect(toolFailureMeaning(tool)).toBe(meaning);
  });

  test.each(table.health)('records $records end at $stage', ({ records, stage }) => {
    let at: LaunchStage = 'idle';
    for (const r of records) {
      const record = { services: [], stuck: [], reason: 'r', uptime_secs: 0, ...r } as unknown as HealthEvent;
      at = nextLaunchStage(at, record);
    }
    expect(at).toBe(stage);
  });

  test.each(table.timeoutOffer)('time-out offer at $stage with $services', ({ stage, services, offer }) => {
    const list = services.map(([name, status]) => ({ name, status }));
    expect(timeoutOffer(stage as LaunchStage, list)).toBe(offer);
  });

  test.each(table.failedService.roads)(
    'a failed service, can ask $canAsk, rollback on failure $rollbackOnFailure: $road',
    ({ canAsk, rollbackOnFailure, road }) => {
      expect(onFailedService(canAsk, rollbackOnFailure)).toBe(road);
    },
  );

  test.each(table.canExtend as [number, boolean][])('after %d extensions, can extend: %s', (n, want) => {
    expect(canExtendWait(n)).toBe(want);
  });
});
