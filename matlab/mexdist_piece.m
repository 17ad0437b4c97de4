function piece = mexdist_piece(op, args, first, last, threads)
%MEXDIST_PIECE  One piece of a job of distortionDistances or rhoPathDistances.
%   piece = mexdist_piece(op, args, first, last, threads) computes columns
%   first to last of the job with mexdist_engine(op, args{:}, first, last,
%   threads) on a server of a cluster or a worker of a pool; threads 0
%   takes every core this process may run on. It returns a struct with
%   FIRST, LAST, the block of columns (VALUE) and, if the call failed, the
%   error (ERROR, a struct with its message, identifier and stack) instead,
%   as a plain struct travels between processes. On a server,
%   mexdist_piece('keep', key, args, prepare) keeps a job's ARGS, and what
%   its pieces read (made once by mexdist_prepare), for its pieces, which
%   then pass KEY in their place (so the inputs travel once per job), and
%   mexdist_piece('drop', key) lets them go. It is a file of its own
%   so that servers and workers find it on their path; users do not call
%   it.
%
%   See also DISTORTIONDISTANCES, RHOPATHDISTANCES, MEXDIST_ENGINE.

  persistent kept
  switch op
    case 'keep'
      % What every piece reads, made once; where it cannot be made, each
      % piece makes its own, to the same result.
      kept = struct('key', args, 'args', {first}, 'after', {{}});
      try
        kept.after = mexdist_prepare(last, first, mexdist_engine('cores'));
      catch
      end
      piece = true;
      return;
    case 'drop'
      kept = [];
      piece = true;
      return;
  end
  piece = struct('first', first, 'last', last, 'value', [], 'error', []);
  after = {};
  try
    if ischar(args)
      if isempty(kept) || ~strcmp(kept.key, args)
        error('mexdist_piece: the inputs of job %s are not kept on this server.', args);
      end
      args = kept.args;
      after = kept.after;
    end
    if threads == 0
      threads = mexdist_engine('cores');
    end
    piece.value = mexdist_engine(op, args{:}, first, last, threads, after{:});
  catch err
    piece.error = struct('message', err.message, 'identifier', err.identifier, 'stack', err.stack);
  end
end
