function after = mexdist_prepare(prepare, args, threads)
%MEXDIST_PREPARE  What every piece of a job reads, made once where its pieces run.
%   after = mexdist_prepare(prepare, args, threads) gives the inputs that
%   follow the threads in each piece's call of mexdist_engine: none for an
%   empty PREPARE; for {op, inputs...}, the engine's result of those inputs
%   on THREADS threads ({mexdist_engine(op, inputs..., threads)}); for
%   {@f}, the cell f(args, threads)
%   makes from the job's inputs ARGS on THREADS threads. The drivers'
%   engines call it once per job in this session, once per task of a Slurm
%   job and once per server of a cluster. Users call the drivers, not this
%   function.
%
%   See also MEXDIST_RUN_PIECES, MEXDIST_IMAGE_PLANES.

  after = {};
  if isempty(prepare)
    return;
  end
  if isa(prepare{1}, 'function_handle')
    after = prepare{1}(args, threads);
  else
    after = {mexdist_engine(prepare{:}, threads)};
  end
end
