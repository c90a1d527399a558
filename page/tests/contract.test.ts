import { describe, expect, it } from 'vitest';
import { Channel } from '../src/bridge';
import * as commands from '../src/commands';
import contract from '../src/contract.json';
import { contractViolation, FakeHost } from './fakeHost';

// One call of every function of commands.ts, with arguments of the declared types.
const ch = <T>() => new Channel<T>();
const CALLS: Record<keyof typeof commands, () => Promise<unknown>> = {
  currentPlatform: () => commands.currentPlatform(),
  installDir: () => commands.installDir(),
  binDir: () => commands.binDir(),
  fetchManifest: () => commands.fetchManifest('https://example.test/m.json'),
  downloadFile: () => commands.downloadFile('https://example.test/a.zip', '/tmp/a.zip', ch()),
  deltaUpdate: () =>
    commands.deltaUpdate({ url: 'https://example.test/a.zip', sha256: 'a', size: 1 }, '/tmp/dest', ch()),
  markDownloadComplete: () => commands.markDownloadComplete('linux-x64'),
  checkDownloadComplete: () => commands.checkDownloadComplete('linux-x64'),
  verifySha256: () => commands.verifySha256('/tmp/a.zip', 'ab'.repeat(32)),
  deletePartial: () => commands.deletePartial('linux-x64'),
  extractArchive: () => commands.extractArchive('/tmp/a.zip', '/tmp/dest', '1.2.3', ch()),
  installStaged: () => commands.installStaged('/tmp/local.next', '/tmp/dest', null, ch()),
  claimInstallLock: () => commands.claimInstallLock(),
  settleInstallation: () => commands.settleInstallation(),
  readInstalled: () => commands.readInstalled(),
  launcherInstalled: () => commands.launcherInstalled(),
  writeInstalled: () => commands.writeInstalled('1.2.3'),
  writeEnvFile: () =>
    commands.writeEnvFile({ anthropicKey: 'k', openaiKey: null, geminiKey: null, groqKey: null }),
  envFileHasProviderKey: () => commands.envFileHasProviderKey(),
  envFileLocation: () => commands.envFileLocation(),
  playgroundUrl: () => commands.playgroundUrl(),
  createAppBundle: () => commands.createAppBundle('/x/velmar-launcher', '1.2.3'),
  createDesktopEntry: () => commands.createDesktopEntry('/x/velmar-launcher', '1.2.3'),
  launchStudio: () => commands.launchStudio('/x'),
  waitForServices: () => commands.waitForServices(ch()),
  extendWaitDeadline: () => commands.extendWaitDeadline(),
  checkRunningProcesses: () => commands.checkRunningProcesses(),
  stopRunningLauncher: () => commands.stopRunningLauncher(),
  exitInstaller: () => commands.exitInstaller(),
  prewarmAgentSdk: () => commands.prewarmAgentSdk('/x'),
  ensureClaudeCode: () => commands.ensureClaudeCode(),
  ensureAgentBrowserChrome: () => commands.ensureAgentBrowserChrome(),
  readRollback: () => commands.readRollback(),
  rollback: () => commands.rollback('1.0.0'),
  removeReplacedVersion: () => commands.removeReplacedVersion(),
};

describe('the command contract', () => {
  it('is met by commands.ts: one function per command, sending exactly the declared arguments', () => {
    const host = new FakeHost();
    for (const call of Object.values(CALLS)) void call();
    expect(host.calls.map((c) => [c.cmd, contractViolation(c)])).toEqual(
      contract.commands.map((c) => [c.name, null]),
    );
    // Every declared argument is sent, even a null one.
    for (const [i, c] of contract.commands.entries())
      expect(Object.keys(host.calls[i].args).sort()).toEqual(Object.keys(c.args).sort());
  });

  it('names each violation: unknown command, undeclared key, wrong kind', () => {
    const cases: [string, Record<string, unknown>, string | null][] = [
      ['verify_sha256', { path: 'p', expectedHash: 'h' }, null],
      ['verify_sha', { path: 'p' }, 'verify_sha is not a command of the contract'],
      ['verify_sha256', { path: 'p', expected_hash: 'h' }, 'verify_sha256 passes undeclared argument expected_hash'],
      ['verify_sha256', { path: 'p' }, 'verify_sha256: argument expectedHash is not string'],
      ['download_file', { url: 'u', dest: 'd', onProgress: 3 }, 'download_file: argument onProgress is not channel'],
      ['write_env_file', { anthropicKey: null }, null],
      ['write_env_file', { groqKey: 5 }, 'write_env_file: argument groqKey is not optional_string'],
      ['path.temp_dir', {}, null],
    ];
    for (const [cmd, args, want] of cases) expect(contractViolation({ cmd, args })).toBe(want);
  });
});
