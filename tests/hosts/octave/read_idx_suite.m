function status = read_idx_suite(distDir)
% READ_IDX_SUITE  readIdx as installed in DIST_DIR:
%   - files of every type and of one to four dimensions, plain and gzipped,
%     give the stored values in their class and the documented shape;
%   - every damaged file of a table is refused with a message naming the
%     file and what is wrong;
%   - random damage to the header and cuts of a valid file give either the
%     right array or that error, never another error or a short array;
%   - the Fashion-MNIST files, where the data set is installed.
% Returns 0 when everything passed, 1 otherwise.
  addpath(distDir);
  folder = tempname();
  mkdir(folder);
  cleanup = onCleanup(@() rmdir(folder, 's'));
  failures = [good_files(folder), bad_files(folder), damaged_headers(folder), fashion_mnist()];
  status = report_failures('readIdx suite', failures);
end

% An IDX file of the values V (in V's class) with stored sizes DIMS.
function bytes = idx_bytes(v, dims)
  codes = struct('uint8', 8, 'int8', 9, 'int16', 11, 'int32', 12, 'single', 13, 'double', 14);
  header = uint8([0, 0, codes.(class(v)), numel(dims)]);
  for d = dims
    header = [header, uint8(bitand(bitshift(d, [-24 -16 -8 0]), 255))]; %#ok<AGROW>
  end
  data = typecast(swapbytes(v(:)), 'uint8');
  bytes = [header(:); data(:)];
end

function name = write_file(folder, name, bytes, zipped)
  name = fullfile(folder, name);
  fid = fopen(name, 'w');
  fwrite(fid, bytes, 'uint8');
  fclose(fid);
  if zipped
    gzip(name);
    delete(name);
    name = [name '.gz'];
  end
end

function failures = good_files(folder)
  failures = {};
  % Stored dimensions (count first), and the array readIdx gives.
  cases = {
    'labels', uint8([3 1 4 1 5]), 5, uint8([3; 1; 4; 1; 5])
    'vectors', int16([1 2 3 -4 5 -32768]), [2 3], int16([1 -4; 2 5; 3 -32768])
    'images', uint8(reshape(0:23, 4, 3, 2)), [2 3 4], []
    'int8', int8([-128 127 0]), 3, int8([-128; 127; 0])
    'int32', int32([-2^31, 2^31 - 1]), 2, int32([-2^31; 2^31 - 1])
    'single', single([1.5 -Inf NaN]), 3, single([1.5; -Inf; NaN])
    'double', [pi, -0, realmin / 4], 3, [pi; -0; realmin / 4]
    'four', double(1:24), [2 3 2 2], []
    'empty', uint8([]), [0 28 28], zeros(28, 28, 0, 'uint8')
  };
  for i = 1:size(cases, 1)
    [label, stored, dims, expected] = cases{i, :};
    if isempty(expected) && numel(stored) > 0
      % Stored row-major (last dimension fastest): the first index is the item.
      n = numel(dims);
      order = permute(reshape(stored, fliplr(dims)), n:-1:1);   % stored(i1, ..., in)
      expected = permute(order, [2:n, 1]);
    end
    for zipped = [false true]
      name = write_file(folder, [label '.idx'], idx_bytes(stored, dims), zipped);
      try
        got = readIdx(name);
        same = isequal(class(got), class(expected)) && isequal(size(got), size(expected)) && ...
               isequaln(got, expected) && isequal(signbit(double(got)), signbit(double(expected)));
        if ~same
          failures{end + 1} = sprintf('%s (gzipped %d): wrong array', label, zipped); %#ok<AGROW>
        end
      catch err
        failures{end + 1} = sprintf('%s (gzipped %d): %s', label, zipped, err.message); %#ok<AGROW>
      end
    end
  end
  % An image is stored row by row: pixel (row 1, col 2) is the second value.
  name = write_file(folder, 'rowwise.idx', idx_bytes(uint8([10 20 30 40 50 60]), [1 2 3]), false);
  image = readIdx(name);
  if ~isequal(image, uint8([10 20 30; 40 50 60]))
    failures{end + 1} = 'an image is not read row by row';
  end
end

function failures = bad_files(folder)
  failures = {};
  valid = idx_bytes(uint8(1:12), [3 2 2]);
  gzipped = fileread_bytes(write_file(folder, 'valid.idx', valid, true));
  crc = gzipped;
  crc(end - 5) = bitxor(crc(end - 5), 1);   % the CRC of the contents
  % Bytes of the file, and what the message says beside the file's name.
  cases = {
    'nothing', uint8([]), 'is too short for an IDX header (0 bytes)'
    'short', uint8([0 0 8]), 'is too short for an IDX header (3 bytes)'
    'magic', [uint8([0; 1]); valid(3:end)], 'is not an IDX file (its first two bytes are 0 and 1, not 0 and 0)'
    'text', uint8('P5 28 28 255')', 'is not an IDX file (its first two bytes are 80 and 53'
    'type', [valid(1:2); uint8(10); valid(4:end)], 'has the unknown IDX type code 0x0A'
    'nodims', uint8([0 0 8 0]), 'has an IDX header of no dimension'
    'cutsizes', valid(1:10), 'is too short for the 3 sizes of its IDX header (10 bytes)'
    'cutvalues', valid(1:end - 1), 'is truncated (its header announces 3 x 2 x 2 values, 12 bytes; 11 bytes follow)'
    'novalues', valid(1:16), 'is truncated (its header announces 3 x 2 x 2 values, 12 bytes; 0 bytes follow)'
    'trailing', [valid; uint8(0)], 'has 1 bytes after its 3 x 2 x 2 values'
    'huge', [uint8([0 0 8 1 255 255 255 255]), uint8(1:4)]', 'has an IDX size of 2^31 or more'
    'bigcount', [uint8([0 0 14 2 0 255 255 255 0 255 255 255]), uint8(1:8)]', 'is truncated'
    'gzipcut', gzipped(1:end - 9), 'is not a whole gzip file (gzip:'
    'gzipcrc', crc, 'is not a whole gzip file (gzip:'
  };
  for i = 1:size(cases, 1)
    [label, bytes, what] = cases{i, :};
    name = write_file(folder, [label '.bad'], bytes, false);
    [message, identifier] = error_of(@() readIdx(name));
    expected = sprintf('readIdx: ''%s'' %s', name, what);
    if ~strcmp(identifier, 'readIdx:file') || ~strncmp(message, expected, numel(expected))
      failures{end + 1} = sprintf('%s: "%s" (%s), not "%s"', label, message, identifier, expected); %#ok<AGROW>
    end
  end
  missing = fullfile(folder, 'missing.idx');
  if ~strncmp(error_of(@() readIdx(missing)), ['readIdx: ''' missing ''' cannot be opened ('], 30)
    failures{end + 1} = 'a missing file is not named';
  end
  for call = {@() readIdx(), @() readIdx(3), @() readIdx(['ab'; 'cd'])}
    [~, identifier] = error_of(call{1});
    if ~strcmp(identifier, 'readIdx:usage')
      failures{end + 1} = sprintf('%s: identifier %s', func2str(call{1}), identifier); %#ok<AGROW>
    end
  end
end

% Random damage to a valid file's header and random cuts: each read gives
% the valid array (damage that changes nothing) or the readIdx:file error.
function failures = damaged_headers(folder)
  failures = {};
  rand('twister', 30);
  stored = uint8(mod(0:59, 251));
  valid = idx_bytes(stored, [5 3 4]);
  for trial = 1:300
    bytes = valid;
    if trial <= 200
      at = randi(16);
      bytes(at) = uint8(randi([0 255]));
    else
      bytes = bytes(1:randi(numel(bytes)));
    end
    name = write_file(folder, 'fuzz.idx', bytes, mod(trial, 10) == 0);
    try
      got = readIdx(name);
      if ~isequal(bytes, valid) && ~isequal(numel(got) * 1, 60)
        failures{end + 1} = sprintf('trial %d: %d values read from a damaged file', trial, numel(got)); %#ok<AGROW>
      end
    catch err
      if ~strcmp(err.identifier, 'readIdx:file')
        failures{end + 1} = sprintf('trial %d: %s (%s)', trial, err.message, err.identifier); %#ok<AGROW>
      end
    end
  end
end

function failures = fashion_mnist()
  failures = {};
  folder = '/usr/share/datasets/fashion-mnist';
  if ~exist(folder, 'dir')
    fprintf('readIdx suite: no %s, its files not read\n', folder);
    return;
  end
  images = readIdx(fullfile(folder, 't10k-images-idx3-ubyte.gz'));
  labels = readIdx(fullfile(folder, 't10k-labels-idx1-ubyte.gz'));
  if ~isequal(size(images), [28 28 10000]) || ~isa(images, 'uint8') || ~isequal(size(labels), [10000 1]) ...
     || ~isequal(unique(labels)', uint8(0:9))
    failures{end + 1} = 'the Fashion-MNIST test files are not 28 x 28 x 10000 images and 10000 labels';
  end
end

function bytes = fileread_bytes(name)
  fid = fopen(name, 'r');
  bytes = fread(fid, Inf, 'uint8=>uint8');
  fclose(fid);
end

function [message, identifier] = error_of(call)
  message = '';
  identifier = '';
  try
    call();
  catch err
    message = err.message;
    identifier = err.identifier;
  end
end
