import { afterEach, describe, expect, test, vi } from 'vitest';
import { Channel, invoke, listen, receive, setTransport } from '../src/bridge';
import { DEFAULT_MANIFEST_URL, manifestUrl } from '../src/config';
import { facilities } from '../src/facilities';
import { settle, WireHost } from './fakeHost';

afterEach(() => {
  setTransport(null);
  delete window.webkit;
  delete window.__velmarConfig;
  vi.restoreAllMocks();
});

describe('invoke', () => {
  test('posts one JSON envelope to the velmar message handler and resolves with ok', async () => {
    const posted: string[] = [];
    window.webkit = { messageHandlers: { velmar: { postMessage: (m: string) => posted.push(m) } } };

    const result = invoke<string>('install_dir');
    const call = JSON.parse(posted[0]);
    expect(call).toEqual({ id: expect.any(Number), cmd: 'install_dir', args: {} });

    window.__velmar!.receive({ reply: call.id, ok: '/home/u/.velmar/local' } as never);
    await expect(result).resolves.toBe('/home/u/.velmar/local');
  });

  test('rejects with the host error string itself, not an Error', async () => {
    const host = new WireHost();
    const result = invoke('verify_sha256', { path: '/tmp/a', expectedHash: 'ab' });
    expect(host.last('verify_sha256').args).toEqual({ path: '/tmp/a', expectedHash: 'ab' });

    host.fail('verify_sha256', 'Failed to open file: No such file');
    await expect(result).rejects.toBe('Failed to open file: No such file');
  });

  test('settles each call by its own id, whatever the reply order', async () => {
    const host = new WireHost();
    const a = invoke('read_installed');
    const b = invoke('check_running_processes');
    host.reply('check_running_processes', true);
    host.reply('read_installed', null);
    await expect(a).resolves.toBeNull();
    await expect(b).resolves.toBe(true);
  });

  test('a reply without a value resolves to null', async () => {
    const host = new WireHost();
    const result = invoke('write_installed', { version: '1.0.0' });
    receive({ reply: host.last('write_installed').id });
    await expect(result).resolves.toBeNull();
  });

  test('rejects with a string when there is no host to post to', async () => {
    const result = invoke('install_dir');
    await expect(result).rejects.toEqual(expect.any(String));
  });

  test('replies for unknown ids are ignored', async () => {
    const host = new WireHost();
    const result = invoke('install_dir');
    receive({ reply: 987654, ok: 'wrong' });
    host.reply('install_dir', 'right');
    await expect(result).resolves.toBe('right');
  });
});

describe('calls the host could not read', () => {
  test.each([
    ['a lone high surrogate', { anthropicKey: 'sk-ant-\uD83D' }, 'argument anthropicKey'],
    ['a lone low surrogate', { anthropicKey: '\uDE00sk' }, 'argument anthropicKey'],
    ['a reversed pair', { path: '/tmp/\uDE00\uD83D' }, 'argument path'],
    ['one inside a list', { paths: ['/a', 'b\uD800'] }, 'argument paths[1]'],
    ['one inside a nested value', { payload: { line: 'x\uDBFF' } }, 'argument payload.line'],
    ['one in an argument name', { ['k\uD800']: 'v' }, 'an argument name'],
  ])('%s is refused at once, before anything is sent', async (_name, args, where) => {
    const host = new WireHost();
    await expect(invoke('write_env_file', args)).rejects.toBe(
      `Cannot call write_env_file: ${where} is not valid text (it holds a lone surrogate character)`,
    );
    expect(host.calls).toEqual([]);
  });

  test('well-formed text outside the basic plane passes unchanged', async () => {
    const host = new WireHost({ echo: (args) => args.text });
    await expect(invoke('echo', { text: 'key 😀 \u{10FFFF} end' })).resolves.toBe('key 😀 \u{10FFFF} end');
    expect(host.calls).toHaveLength(1);
  });

  describe('the channel of a rejected call is released', () => {
    // Released: a record under its id no longer reaches the handler.
    async function expectReleased(call: (onProgress: Channel<string>) => Promise<unknown>) {
      const seen: string[] = [];
      const channel = new Channel<string>((r) => seen.push(r));
      await expect(call(channel)).rejects.toEqual(expect.any(String));
      receive({ channel: channel.id, seq: 0, record: 'late' });
      expect(seen).toEqual([]);
    }

    test('refused on the page', async () => {
      new WireHost();
      await expectReleased((onProgress) => invoke('download_file', { url: '\uD800', dest: 'd', onProgress }));
    });

    test('rejected by the host before the command ran', async () => {
      const host = new WireHost();
      await expectReleased((onProgress) => {
        const call = invoke('download_file', { url: 'u', onProgress });
        host.fail('download_file', 'command download_file missing required key dest');
        return call;
      });
    });

    test('lost in the transport', async () => {
      setTransport(() => {
        throw new Error('gone');
      });
      await expectReleased((onProgress) => invoke('download_file', { url: 'u', dest: 'd', onProgress }));
    });
  });
});

describe('host messages', () => {
  test('arrive as JSON text, one at a time', async () => {
    const host = new WireHost();
    const result = invoke<string>('install_dir');
    receive(JSON.stringify({ reply: host.last('install_dir').id, ok: '/home/u/.velmar/local' }));
    await expect(result).resolves.toBe('/home/u/.velmar/local');
  });
});

describe('Channel', () => {
  test('serialises as {__channel: id} inside the call arguments', () => {
    const host = new WireHost();
    const channel = new Channel();
    void invoke('download_file', { url: 'u', dest: 'd', onProgress: channel });
    expect(host.last('download_file').args).toEqual({
      url: 'u',
      dest: 'd',
      onProgress: { __channel: channel.id },
    });
  });

  test('hands records over in seq order, holding early ones back', () => {
    const seen: number[] = [];
    const channel = new Channel<{ n: number }>((r) => seen.push(r.n));
    const send = (seq: number) => receive({ channel: channel.id, seq, record: { n: seq } });

    send(2);
    send(1);
    expect(seen).toEqual([]);
    send(0);
    expect(seen).toEqual([0, 1, 2]);
    send(4);
    send(3);
    expect(seen).toEqual([0, 1, 2, 3, 4]);
  });

  test('ignores a record delivered twice', () => {
    const seen: number[] = [];
    const channel = new Channel<number>((r) => seen.push(r));
    receive({ channel: channel.id, seq: 0, record: 10 });
    receive({ channel: channel.id, seq: 1, record: 11 });
    receive({ channel: channel.id, seq: 1, record: 99 });
    receive({ channel: channel.id, seq: 0, record: 99 });
    expect(seen).toEqual([10, 11]);
  });

  test('an end notice ahead of missing records waits for them, then releases the channel', () => {
    const seen: number[] = [];
    const channel = new Channel<number>((r) => seen.push(r));
    receive({ channel: channel.id, seq: 0, record: 0 });
    receive({ channel: channel.id, end: 3 });
    receive({ channel: channel.id, seq: 2, record: 2 });
    receive({ channel: channel.id, seq: 1, record: 1 });
    expect(seen).toEqual([0, 1, 2]);

    // Released: a further record (which would be next in order) no longer reaches the handler.
    receive({ channel: channel.id, seq: 3, record: 3 });
    expect(seen).toEqual([0, 1, 2]);
  });

  test('an end notice for zero records releases at once', () => {
    const handler = vi.fn();
    const channel = new Channel(handler);
    receive({ channel: channel.id, end: 0 });
    receive({ channel: channel.id, seq: 0, record: 'late' });
    expect(handler).not.toHaveBeenCalled();
  });

  test('a throwing handler does not stall records held behind it', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: number[] = [];
    const channel = new Channel<number>((r) => {
      seen.push(r);
      if (r === 0) throw new Error('boom');
    });
    receive({ channel: channel.id, seq: 1, record: 1 });
    receive({ channel: channel.id, seq: 0, record: 0 });
    expect(seen).toEqual([0, 1]);
  });

  test('the handler can be set after construction, and channels do not share records', () => {
    const a: string[] = [];
    const b: string[] = [];
    const ca = new Channel<string>();
    const cb = new Channel<string>();
    ca.onmessage = (r) => a.push(r);
    cb.onmessage = (r) => b.push(r);
    receive({ channel: cb.id, seq: 0, record: 'b0' });
    receive({ channel: ca.id, seq: 0, record: 'a0' });
    expect(a).toEqual(['a0']);
    expect(b).toEqual(['b0']);
  });
});

describe('listen', () => {
  test('tells the host about the first handler and the last removal only', async () => {
    const host = new WireHost({ 'event.listen': () => null, 'event.unlisten': () => null });
    const first = vi.fn();
    const second = vi.fn();

    const stopFirst = await listen('prewarm:progress', first);
    const stopSecond = await listen('prewarm:progress', second);
    expect(host.commands()).toEqual(['event.listen']);
    expect(host.last('event.listen').args).toEqual({ event: 'prewarm:progress' });

    receive({ event: 'prewarm:progress', payload: 'Resolving packages' });
    receive({ event: 'prewarm:progress', payload: 'Installed 12 packages' });
    for (const handler of [first, second]) {
      expect(handler.mock.calls.map(([e]) => e.payload)).toEqual([
        'Resolving packages',
        'Installed 12 packages',
      ]);
    }
    expect(first.mock.calls[0][0]).toEqual({ event: 'prewarm:progress', payload: 'Resolving packages' });

    stopFirst();
    stopFirst(); // a second call changes nothing
    expect(host.commands()).toEqual(['event.listen']);
    receive({ event: 'prewarm:progress', payload: 'three' });
    expect(first).toHaveBeenCalledTimes(2);
    expect(second).toHaveBeenCalledTimes(3);

    stopSecond();
    expect(host.commands()).toEqual(['event.listen', 'event.unlisten']);
    expect(host.last('event.unlisten').args).toEqual({ event: 'prewarm:progress' });
    receive({ event: 'prewarm:progress', payload: 'four' });
    expect(second).toHaveBeenCalledTimes(3);

    // Listening again after the last removal registers with the host again.
    const stopAgain = await listen('prewarm:progress', vi.fn());
    expect(host.commands()).toEqual(['event.listen', 'event.unlisten', 'event.listen']);
    stopAgain();
  });

  test('a handler added while an event is delivered gets only later events', async () => {
    new WireHost({ 'event.listen': () => null, 'event.unlisten': () => null });
    const late = vi.fn();
    const stops: Array<() => void> = [];
    stops.push(
      await listen('topic:a', () => {
        if (stops.length === 1) void listen('topic:a', late).then((s) => stops.push(s));
      }),
    );
    receive({ event: 'topic:a', payload: 1 });
    await settle();
    expect(late).not.toHaveBeenCalled();
    receive({ event: 'topic:a', payload: 2 });
    expect(late.mock.calls.map(([e]) => e.payload)).toEqual([2]);
    stops.forEach((s) => s());
  });

  test('a refused registration rejects and leaves no handler behind', async () => {
    const host = new WireHost({
      'event.listen': () => {
        throw 'event not permitted';
      },
    });
    const handler = vi.fn();
    await expect(listen('topic:b', handler)).rejects.toBe('event not permitted');
    receive({ event: 'topic:b', payload: 'x' });
    expect(handler).not.toHaveBeenCalled();

    host.script('event.listen', () => null);
    const stop = await listen('topic:b', handler);
    expect(host.commands()).toEqual(['event.listen', 'event.listen']);
    stop();
  });

  test('events of other names are not delivered', async () => {
    new WireHost({ 'event.listen': () => null, 'event.unlisten': () => null });
    const handler = vi.fn();
    const stop = await listen('topic:c', handler);
    receive({ event: 'topic:d', payload: 1 });
    expect(handler).not.toHaveBeenCalled();
    stop();
  });
});

describe('facilities', () => {
  test.each([
    ['openUrl', () => facilities.openUrl('https://console.example/keys'), 'opener.open_url', { url: 'https://console.example/keys' }, null],
    ['openPath', () => facilities.openPath('/home/u/.velmar/local/logs'), 'opener.open_path', { path: '/home/u/.velmar/local/logs' }, null],
    ['tempDir', () => facilities.tempDir(), 'path.temp_dir', {}, '/tmp'],
  ] as const)('%s calls %s through its on-demand module', async (_name, call, cmd, args, answer) => {
    const host = new WireHost({ [cmd]: () => answer });
    await expect(call()).resolves.toBe(answer ?? undefined);
    expect(host.calls).toEqual([{ id: expect.any(Number), cmd, args }]);
  });

  test('a refused facility call rejects with the host error', async () => {
    new WireHost({
      'opener.open_path': () => {
        throw 'Not allowed to open path /etc';
      },
    });
    await expect(facilities.openPath('/etc')).rejects.toBe('Not allowed to open path /etc');
  });
});

describe('manifestUrl', () => {
  test.each([
    [undefined, DEFAULT_MANIFEST_URL],
    [{}, DEFAULT_MANIFEST_URL],
    [{ manifestUrl: '' }, DEFAULT_MANIFEST_URL],
    [{ manifestUrl: 42 }, DEFAULT_MANIFEST_URL],
    [{ manifestUrl: 'http://127.0.0.1:8080/studio/manifest.json' }, 'http://127.0.0.1:8080/studio/manifest.json'],
  ])('host config %j -> %s', (config, url) => {
    if (config !== undefined) window.__velmarConfig = config;
    expect(manifestUrl()).toBe(url);
  });

  test('the built-in URL is https on the download server, path /studio/manifest.json', () => {
    const url = new URL(DEFAULT_MANIFEST_URL);
    expect(url.protocol).toBe('https:');
    expect(url.pathname).toBe('/studio/manifest.json');
  });
});
